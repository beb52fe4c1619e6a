// The OKX environment: which of the exchange's regional entities holds the
// account, and whether Kelvro trades on the exchange's demo account. The
// control sits on the connections page above the key form (each environment
// has its own key); while demo trading is on, every page shows a "모의투자"
// badge in the top bar and <body data-demo-trading="true"> tells the other
// scripts (the run confirmation) the same.
'use strict';

(function () {
  const REGIONS = [
    { id: 'global', label: '글로벌 (okx.com)', keyPage: 'https://www.okx.com/account/my-api' },
    { id: 'eea', label: '유럽 EEA (my.okx.com)', keyPage: 'https://my.okx.com/account/my-api' },
    { id: 'us', label: '미국 (app.okx.com)', keyPage: 'https://app.okx.com/account/my-api' },
  ];
  const REGION_NAMES = { global: '글로벌', eea: '유럽 EEA', us: '미국' };

  function regionOf(id) {
    return (
      REGIONS.find(function (r) {
        return r.id === id;
      }) || REGIONS[0]
    );
  }

  // "글로벌 · 실거래", "유럽 EEA · 모의투자", …
  function environmentText(region, demo) {
    return (REGION_NAMES[regionOf(region).id] || '글로벌') + ' · ' + (demo ? '모의투자' : '실거래');
  }

  function environmentHint(region, demo) {
    const where = regionOf(region).label;
    return demo
      ? where + '의 모의투자 계정으로 주문합니다. 실제 자산은 움직이지 않으며, 모의투자 화면에서 만든 API 키가 따로 필요합니다. 실행 기록도 실거래와 따로 남습니다.'
      : where + '의 실제 계정으로 주문합니다. 이 지역에서 가입한 계정의 API 키만 쓸 수 있습니다.';
  }

  // The environment a get_app_state answer names; unknown values read as the
  // defaults, so an older app never shows a badge by mistake.
  function stateEnvironment(s) {
    const region = s && typeof s.okx_region === 'string' ? regionOf(s.okx_region).id : 'global';
    return { region: region, demo: !!(s && s.okx_demo_trading === true) };
  }

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = {
      REGIONS: REGIONS,
      regionOf: regionOf,
      environmentText: environmentText,
      environmentHint: environmentHint,
      stateEnvironment: stateEnvironment,
    };
  }
  if (typeof document === 'undefined') return;

  function $(id) {
    return document.getElementById(id);
  }
  function invoke(cmd, args) {
    return typeof window.kelvroInvoke === 'function'
      ? window.kelvroInvoke(cmd, args)
      : window.kelvroHost.invoke(cmd, args);
  }
  function errText(err) {
    return err instanceof Error ? err.message : String(err);
  }

  // The badge, right after the brand so it is seen on every page.
  const badge = document.createElement('span');
  badge.id = 'demo-badge';
  badge.className = 'badge warning demo-badge';
  badge.textContent = '모의투자';
  badge.title = 'OKX 모의투자 계정으로 실행 중입니다. 실제 자산은 움직이지 않습니다.';
  badge.hidden = true;
  const brand = document.querySelector('.topbar .brand');
  if (brand && brand.parentNode) brand.parentNode.insertBefore(badge, brand.nextSibling);

  // The control, above the key form: a key is always registered for the
  // environment chosen here.
  const box = document.createElement('div');
  box.id = 'okx-environment';
  box.className = 'env-box';
  const head = document.createElement('h4');
  head.textContent = '거래 환경';
  box.appendChild(head);

  const regionLabel = document.createElement('label');
  regionLabel.htmlFor = 'okx-region';
  regionLabel.textContent = 'OKX 가입 지역 — 계정을 만든 OKX 사이트';
  box.appendChild(regionLabel);
  const select = document.createElement('select');
  select.id = 'okx-region';
  REGIONS.forEach(function (r) {
    const o = document.createElement('option');
    o.value = r.id;
    o.textContent = r.label;
    select.appendChild(o);
  });
  box.appendChild(select);

  const demoLabel = document.createElement('label');
  demoLabel.className = 'check';
  const demoBox = document.createElement('input');
  demoBox.type = 'checkbox';
  demoBox.id = 'okx-demo-trading';
  demoLabel.appendChild(demoBox);
  demoLabel.appendChild(document.createTextNode(' 모의투자로 실행 (OKX 데모 트레이딩, 실제 자산 없이 연습)'));
  box.appendChild(demoLabel);

  const hint = document.createElement('p');
  hint.id = 'okx-env-hint';
  hint.className = 'hint';
  box.appendChild(hint);

  const keyLine = document.createElement('p');
  keyLine.className = 'hint';
  keyLine.appendChild(document.createTextNode('이 지역의 API 키 만들기: '));
  const keyLink = document.createElement('a');
  keyLink.id = 'okx-key-page';
  keyLink.target = '_blank';
  keyLink.rel = 'noopener noreferrer';
  keyLine.appendChild(keyLink);
  box.appendChild(keyLine);

  const status = document.createElement('p');
  status.id = 'okx-env-status';
  status.className = 'hint';
  status.setAttribute('role', 'status');
  box.appendChild(status);

  const form = $('okx-connection-form');
  if (form && form.parentNode) form.parentNode.insertBefore(box, form);

  let busy = false;

  function show(env) {
    const region = regionOf(env.region);
    document.body.dataset.demoTrading = env.demo ? 'true' : 'false';
    badge.hidden = !env.demo;
    if (!busy) {
      select.value = region.id;
      demoBox.checked = env.demo;
    }
    hint.textContent = environmentHint(region.id, env.demo);
    keyLink.href = region.keyPage;
    keyLink.textContent = region.keyPage.replace('https://', '');
  }

  async function apply() {
    const wanted = { region: select.value, demo: demoBox.checked };
    busy = true;
    select.disabled = true;
    demoBox.disabled = true;
    status.classList.remove('error');
    status.textContent = '바꾸는 중…';
    try {
      const r = await invoke('set_okx_environment', { region: wanted.region, demoTrading: wanted.demo });
      busy = false;
      show(stateEnvironment(r));
      status.textContent =
        '적용됨 — ' + environmentText(wanted.region, wanted.demo) + '. 이 환경의 키를 아직 등록하지 않았다면 아래에서 등록하세요.';
    } catch (err) {
      busy = false;
      status.classList.add('error');
      status.textContent = '변경 실패: ' + errText(err);
    }
    select.disabled = false;
    demoBox.disabled = false;
    if (typeof window.kelvroRefreshState === 'function') window.kelvroRefreshState();
  }

  select.addEventListener('change', apply);
  demoBox.addEventListener('change', apply);

  document.addEventListener('kelvro-app-state', function (e) {
    show(stateEnvironment(e.detail));
  });
  show(stateEnvironment(window.kelvroAppState || null));
})();
