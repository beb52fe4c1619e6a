// The connections page: the OKX card, the institutions still to come on one
// line, and the OKX key card of the operations markup moved here so key
// registration and the public IP sit with the account they belong to. With a
// key registered the page shows the connected account instead of the form;
// the form comes back behind "키 교체", and "키 폐기" sits apart with its own
// confirmation. The refusals of a key get one plain line on what to do.
'use strict';

(function () {
  const AVAILABLE_DESC =
    '현재 OKX 1계좌만 지원합니다. 새 키를 등록하면 기존 연결을 대체합니다. 키는 OS 키체인에 저장하며 출금 권한이 있는 키는 거부합니다.';
  const INITIAL_DESC =
    '현재 OKX 1계좌만 지원합니다. 새 키를 등록하면 기존 연결을 대체합니다. 조회·거래 권한만 허용하고 출금 권한은 끄세요.';
  const DISCARD_QUESTION =
    '이 기기에 저장된 거래소 키를 삭제합니다. 거래소 자체의 키 폐기나 구독 해지는 아닙니다. 계속하시겠습니까?';
  // Registration refuses any other key, so a stored key was read back with
  // exactly these.
  const CHECKED_PERMS = '거래 가능 · 출금 불가 — 등록할 때 OKX에서 되읽어 확인했습니다';

  function detailFor(broker) {
    return broker.available
      ? { title: broker.name + ' 연결', desc: AVAILABLE_DESC, form: true }
      : { title: broker.name + ' · 연동 준비 중', desc: broker.region + ' · 공식 연동 지원과 인증 방식 확인 후 제공됩니다.', form: false };
  }

  function cardFor(broker) {
    return broker.available
      ? { badge: '연결 지원 · 1계좌', button: '연결 · 키 관리' }
      : { badge: '연동 준비 중', button: '준비 상태 보기' };
  }

  // What to do about a refused key, by the exchange's code (OKX API error
  // codes) or by the application's own refusal of a key's permissions. The
  // exchange's text stays as it came; this is the line after it.
  const KEY_ADVICE = {
    // Invalid OK-ACCESS-KEY
    50111: 'API Key가 맞지 않습니다 — OKX의 API 관리 화면에서 키를 다시 복사해 앞뒤 공백 없이 붙여넣으세요. 키를 지웠다면 새로 만들어야 합니다.',
    // API key doesn't exist
    50119: 'OKX에 이 API Key가 없습니다 — 키가 삭제됐거나 다른 지역 사이트에서 만든 키일 수 있습니다. 가입 지역을 확인하고 필요하면 키를 새로 만드세요.',
    // Invalid signature
    50113: 'Secret이 이 키의 것이 아닙니다 — 키를 만들 때 한 번만 보여 준 Secret Key를 다시 붙여넣으세요. Secret을 잃어버렸다면 키를 새로 만들어야 합니다.',
    // OK-ACCESS-PASSPHRASE incorrect
    50105: 'Passphrase가 틀렸습니다 — OKX 로그인 비밀번호가 아니라 키를 만들 때 직접 정한 Passphrase를 넣으세요. 기억나지 않으면 키를 새로 만드세요.',
    // The key has no permission for the request
    50120: '이 키에는 거래 권한이 없습니다 — OKX API 관리에서 이 키의 권한에 「거래(Trade)」를 켜고(출금은 끈 채) 다시 등록하세요.',
  };
  const READ_ONLY_ADVICE = KEY_ADVICE[50120];
  const WITHDRAW_ADVICE = '출금 권한이 켜진 키는 받지 않습니다 — OKX에서 출금 권한을 끈 새 키를 만들어 등록하세요.';

  // The exchange's code in an error text: the JSON envelope of an HTTP
  // refusal ({"code":"50111",…}) or the shell's "code=50101".
  function exchangeCode(text) {
    const m = /"code"\s*:\s*"(\d{5})"/.exec(text) || /\bcode=(\d{5})\b/.exec(text);
    return m ? m[1] : null;
  }

  // `environment`: the text of the environment in use ("글로벌 · 실거래"),
  // `demo`: whether it is demo trading.
  function keyErrorAdvice(text, environment, demo) {
    const t = String(text == null ? '' : text);
    const code = exchangeCode(t);
    if (code === '50101') {
      return demo
        ? '지금은 「' + environment + '」로 설정돼 있습니다 — OKX 모의투자 화면에서 만든 API 키를 넣거나, 위 「거래 환경」에서 모의투자를 끄세요.'
        : '지금은 「' + environment + '」로 설정돼 있습니다 — 모의투자용 키이거나 다른 지역 사이트에서 만든 키라면 위 「거래 환경」의 지역·모의투자를 키에 맞게 바꾸세요.';
    }
    if (code && Object.prototype.hasOwnProperty.call(KEY_ADVICE, code)) return KEY_ADVICE[code];
    if (t.indexOf('trade 권한이 없는 읽기 전용 키') >= 0) return READ_ONLY_ADVICE;
    if (t.indexOf('출금(withdrawal) 권한이 있는 키') >= 0) return WITHDRAW_ADVICE;
    return '';
  }

  // "2026-07-01T09:30:00+00:00" → "2026. 7. 1. 18시 30분 0초 (UTC+09:00)":
  // Seoul time in the form the assets page shows, worked out here so it
  // reads the same whatever locale data the web view carries.
  function readTimeText(iso) {
    if (typeof iso !== 'string' || iso === '') return '아직 조회하지 않았습니다 — 통합 자산에서 보유내역을 조회하면 표시됩니다.';
    const at = new Date(iso);
    if (Number.isNaN(at.getTime())) return iso;
    const seoul = new Date(at.getTime() + 9 * 3600 * 1000);
    return (
      seoul.getUTCFullYear() + '. ' + (seoul.getUTCMonth() + 1) + '. ' + seoul.getUTCDate() + '. ' +
      seoul.getUTCHours() + '시 ' + seoul.getUTCMinutes() + '분 ' + seoul.getUTCSeconds() + '초 (UTC+09:00)'
    );
  }

  // What the OKX card shows for a get_app_state answer: the connected
  // account (a key is stored) or the form (none, or not known yet).
  // `replacing`: the user opened the form with "키 교체".
  function accountView(state, replacing, environment, perms) {
    const s = state && typeof state === 'object' ? state : {};
    if (s.okx_key_stored !== true) return { connected: false, form: true };
    const label = typeof s.okx_account_label === 'string' && s.okx_account_label !== '' ? s.okx_account_label : null;
    const listed = Array.isArray(perms) && perms.length > 0 ? ' (' + perms.join(', ') + ')' : '';
    return {
      connected: true,
      form: !!replacing,
      account: label ? 'OKX · ' + label : 'OKX · 계좌 번호는 첫 조회 후 표시됩니다',
      environment: environment,
      perms: CHECKED_PERMS + listed,
      read: readTimeText(s.okx_last_read_at),
      replaceLabel: replacing ? '교체 취소' : '키 교체',
    };
  }

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = {
      detailFor: detailFor,
      cardFor: cardFor,
      keyErrorAdvice: keyErrorAdvice,
      exchangeCode: exchangeCode,
      readTimeText: readTimeText,
      accountView: accountView,
      INITIAL_DESC: INITIAL_DESC,
      DISCARD_QUESTION: DISCARD_QUESTION,
      KEY_ADVICE: KEY_ADVICE,
    };
  }
  if (typeof document === 'undefined') return;

  function $(id) {
    return document.getElementById(id);
  }
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = text;
    return node;
  }
  function invoke(cmd, args) {
    return typeof window.kelvroInvoke === 'function'
      ? window.kelvroInvoke(cmd, args)
      : window.kelvroHost.invoke(cmd, args);
  }
  function errText(err) {
    return err && typeof err.message === 'string' && err.message !== '' ? err.message : String(err);
  }

  const REGION_NAMES = { global: '글로벌', eea: '유럽 EEA', us: '미국' };
  function environmentOf(s) {
    const region = s && Object.prototype.hasOwnProperty.call(REGION_NAMES, s.okx_region) ? s.okx_region : 'global';
    const demo = !!(s && s.okx_demo_trading === true);
    return { text: REGION_NAMES[region] + ' · ' + (demo ? '모의투자' : '실거래'), demo: demo };
  }

  // The advice line for an error text, in the environment in use now.
  window.kelvroKeyAdvice = function (text) {
    const env = environmentOf(window.kelvroAppState || null);
    return keyErrorAdvice(text, env.text, env.demo);
  };

  const brokers = Array.isArray(window.kelvroBrokers) ? window.kelvroBrokers : [];
  const form = $('okx-connection-form');
  const keyCard = $('okx-key-card');
  // Moving the node keeps its listeners, so the handlers of the inline
  // script work here unchanged.
  if (keyCard && form) form.appendChild(keyCard);

  // The public IP stays in sight with a key connected: an address that
  // changed is fixed in OKX's whitelist, not by replacing the key. It sits
  // after the environment control, which its own script puts before the form
  // once this one has run.
  const ipBox = el('div', 'ip-box');
  ipBox.id = 'okx-ip-box';
  const ipField = $('my-ip');
  if (ipField && keyCard) {
    const nodes = [document.querySelector('label[for="my-ip"]'), ipField.closest('.inline-field'), $('ip-hint')];
    nodes.forEach(function (n) {
      if (n) ipBox.appendChild(n);
    });
    form.parentNode.insertBefore(ipBox, form);
    document.addEventListener('DOMContentLoaded', function () {
      const env = $('okx-environment');
      if (env && env.parentNode === form.parentNode) form.parentNode.insertBefore(ipBox, form);
    });
  }

  // The advice goes on its own line under the key card's status.
  const advice = el('p', 'hint key-advice');
  advice.id = 'key-advice';
  advice.setAttribute('role', 'status');
  advice.hidden = true;
  const keyHint = $('key-hint');
  if (keyHint && keyHint.parentNode) keyHint.parentNode.insertBefore(advice, keyHint.nextSibling);
  window.kelvroShowKeyAdvice = function (text) {
    const line = text ? window.kelvroKeyAdvice(text) : '';
    advice.textContent = line;
    advice.hidden = line === '';
  };

  // The institutions: OKX's card, then the planned ones on one line.
  const grid = $('broker-grid');
  for (const broker of brokers) {
    if (!broker.available) continue;
    const look = cardFor(broker);
    const card = el('article', 'card broker-card chosen');
    card.appendChild(el('span', 'badge success', look.badge));
    card.appendChild(el('h3', null, broker.name));
    card.appendChild(el('p', null, broker.region));
    const button = el('button', 'btn small', look.button);
    button.type = 'button';
    button.setAttribute('aria-label', broker.name + ' ' + look.button);
    button.addEventListener('click', function () {
      $('connection-title').focus();
    });
    card.appendChild(button);
    grid.appendChild(card);
  }
  // The same line as the assets page's (the page's own script words it).
  const planned = typeof window.kelvroPlannedLine === 'function' ? window.kelvroPlannedLine(brokers) : '';
  if (planned !== '') {
    const line = el('p', 'hint planned-line');
    line.id = 'connections-planned';
    line.appendChild(el('strong', null, planned));
    line.appendChild(document.createTextNode(' — 공식 연동 지원과 인증 방식 확인 후 제공됩니다. 아직 인증정보를 입력받지 않습니다.'));
    grid.parentNode.insertBefore(line, grid.nextSibling);
  }

  const okx = brokers.find(function (b) {
    return b.available;
  });
  if (okx) $('connection-title').textContent = detailFor(okx).title;
  $('connection-desc').textContent = INITIAL_DESC;

  // The connected account, above the environment and the form.
  const view = el('section', 'account-view');
  view.id = 'okx-account';
  view.setAttribute('aria-labelledby', 'okx-account-title');
  view.hidden = true;
  const head = el('div', 'account-head');
  const title = el('h4', null, '연결된 계좌');
  title.id = 'okx-account-title';
  head.appendChild(title);
  head.appendChild(el('span', 'badge success', '연결됨'));
  view.appendChild(head);
  const facts = el('dl', 'facts');
  function fact(label, id) {
    facts.appendChild(el('dt', null, label));
    const dd = el('dd');
    dd.id = id;
    facts.appendChild(dd);
    return dd;
  }
  const accountFact = fact('계좌', 'okx-account-label');
  const envFact = fact('거래 환경', 'okx-account-env');
  const permsFact = fact('키 권한', 'okx-account-perms');
  const readFact = fact('마지막 조회', 'okx-account-read');
  view.appendChild(facts);
  const actions = el('div', 'actions');
  const replace = el('button', 'btn', '키 교체');
  replace.type = 'button';
  replace.id = 'replace-key';
  replace.setAttribute('aria-controls', 'okx-connection-form');
  actions.appendChild(replace);
  view.appendChild(actions);
  const status = el('p', 'hint');
  status.id = 'okx-account-status';
  status.setAttribute('role', 'status');
  view.appendChild(status);

  // Removal, apart from registration.
  const danger = el('div', 'danger-zone');
  danger.appendChild(
    el('p', 'hint', '키 폐기는 이 기기에 저장된 키만 지웁니다. OKX에서 키 자체를 지우려면 OKX의 API 관리 화면에서 삭제하세요.'),
  );
  const discard = $('discard-key');
  if (discard) danger.appendChild(discard);
  view.appendChild(danger);
  if (form && form.parentNode) form.parentNode.insertBefore(view, form);

  let state = window.kelvroAppState || null;
  let replacing = false;
  let perms = null;

  function render() {
    const env = environmentOf(state);
    const v = accountView(state, replacing, env.text, perms);
    view.hidden = !v.connected;
    form.hidden = !v.form;
    if (!v.connected) {
      replacing = false;
      return;
    }
    accountFact.textContent = v.account;
    envFact.textContent = v.environment;
    permsFact.textContent = v.perms;
    readFact.textContent = v.read;
    replace.textContent = v.replaceLabel;
    replace.setAttribute('aria-expanded', v.form ? 'true' : 'false');
  }

  replace.addEventListener('click', function () {
    replacing = !replacing;
    if (!replacing) {
      // Nothing typed for a replacement outlives it.
      ['okx-key', 'okx-secret', 'okx-pass'].forEach(function (id) {
        $(id).value = '';
      });
    }
    render();
    if (replacing) $('okx-key').focus();
  });

  document.addEventListener('kelvro-app-state', function (e) {
    state = e.detail;
    render();
  });
  // A registration answers before the next poll: show the account at once.
  document.addEventListener('kelvro:key-registered', function (e) {
    const r = e.detail || {};
    perms = Array.isArray(r.perms) ? r.perms.map(String) : null;
    replacing = false;
    state = Object.assign({}, state || {}, {
      okx_key_stored: true,
      okx_account_label: typeof r.masked_label === 'string' ? r.masked_label : null,
      okx_last_read_at: null,
    });
    status.classList.remove('error');
    status.textContent = $('key-hint').textContent;
    render();
  });

  // The page's own confirmation of a removal.
  let dialog = null;
  function confirmDiscard() {
    if (!dialog) {
      dialog = el('dialog', 'review-dialog confirm-dialog');
      dialog.id = 'discard-dialog';
      dialog.setAttribute('aria-labelledby', 'discard-title');
      const t = el('h3', null, '키 폐기');
      t.id = 'discard-title';
      dialog.appendChild(t);
      const q = el('p', null, DISCARD_QUESTION);
      q.id = 'discard-question';
      dialog.appendChild(q);
      const row = el('div', 'actions review-actions');
      const cancel = el('button', 'btn', '취소');
      cancel.type = 'button';
      cancel.id = 'discard-cancel';
      const accept = el('button', 'btn danger', '키 폐기');
      accept.type = 'button';
      accept.id = 'discard-accept';
      row.appendChild(cancel);
      row.appendChild(accept);
      dialog.appendChild(row);
      document.body.appendChild(dialog);
    }
    return window.kelvroAsk(dialog, $('discard-accept'), $('discard-cancel')).answer;
  }

  let discarding = false;
  if (discard) {
    discard.addEventListener('click', async function () {
      if (discarding) return;
      discarding = true;
      const yes = await confirmDiscard();
      if (!yes) {
        discarding = false;
        $('discard-key').focus();
        return;
      }
      discard.disabled = true;
      status.classList.remove('error');
      status.textContent = '폐기 중…';
      try {
        await invoke('discard_api_key', {});
        status.textContent = '';
        const hint = $('key-hint');
        hint.classList.remove('error');
        hint.textContent = '폐기됨 — 키체인에서 완전 삭제(K6).';
        window.kelvroShowKeyAdvice('');
        perms = null;
        state = Object.assign({}, state || {}, { okx_key_stored: false, okx_account_label: null, okx_last_read_at: null });
        render();
        // The button that had the focus is gone with the account.
        $('okx-key').focus();
      } catch (err) {
        status.classList.add('error');
        status.textContent = '폐기 실패: ' + errText(err);
      }
      discard.disabled = false;
      discarding = false;
      if (typeof window.kelvroRefreshState === 'function') window.kelvroRefreshState();
      if (typeof window.kelvroRefreshPositions === 'function') window.kelvroRefreshPositions();
    });
  }

  render();
})();
