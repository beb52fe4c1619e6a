// The connections page: one card per institution, and the OKX key card of the
// operations markup moved here so key registration and the public IP sit with
// the account they belong to. Only OKX can be connected; the others never ask
// for credentials and never call a command.
'use strict';

(function () {
  const AVAILABLE_DESC =
    '현재 OKX 1계좌만 지원합니다. 새 키를 등록하면 기존 연결을 대체합니다. 키는 OS 키체인에 저장하며 출금 권한이 있는 키는 거부합니다.';
  const INITIAL_DESC =
    '현재 OKX 1계좌만 지원합니다. 새 키를 등록하면 기존 연결을 대체합니다. 조회·거래 권한만 허용하고 출금 권한은 끄세요.';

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

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = { detailFor: detailFor, cardFor: cardFor, INITIAL_DESC: INITIAL_DESC };
  }
  if (typeof document === 'undefined') return;

  function $(id) {
    return document.getElementById(id);
  }

  const brokers = Array.isArray(window.kelvroBrokers) ? window.kelvroBrokers : [];
  const form = $('okx-connection-form');
  const keyCard = $('okx-key-card');
  // Moving the node keeps its listeners, so the handlers of the inline
  // script work here unchanged.
  if (keyCard && form) form.appendChild(keyCard);

  const grid = $('broker-grid');
  const cards = [];

  function choose(broker) {
    const d = detailFor(broker);
    $('connection-title').textContent = d.title;
    $('connection-desc').textContent = d.desc;
    // Credentials typed for one institution never carry over to another.
    ['okx-key', 'okx-secret', 'okx-pass'].forEach(function (id) {
      const input = $(id);
      if (input) input.value = '';
    });
    form.hidden = !d.form;
    $('connection-note').hidden = d.form;
    cards.forEach(function (c) {
      const on = c.broker === broker;
      c.el.classList.toggle('chosen', on);
      c.button.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
    $('connection-title').focus();
  }

  for (const broker of brokers) {
    const look = cardFor(broker);
    const el = document.createElement('article');
    el.className = 'card broker-card' + (broker.id === 'okx' ? ' chosen' : '');
    const badge = document.createElement('span');
    badge.className = 'badge ' + (broker.available ? 'success' : 'neutral');
    badge.textContent = look.badge;
    el.appendChild(badge);
    const name = document.createElement('h3');
    name.textContent = broker.name;
    el.appendChild(name);
    const region = document.createElement('p');
    region.textContent = broker.region;
    el.appendChild(region);
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn small';
    button.textContent = look.button;
    button.setAttribute('aria-pressed', broker.id === 'okx' ? 'true' : 'false');
    button.setAttribute('aria-label', broker.name + ' ' + look.button);
    button.addEventListener('click', function () {
      choose(broker);
    });
    el.appendChild(button);
    grid.appendChild(el);
    cards.push({ broker: broker, el: el, button: button });
  }

  $('connection-desc').textContent = INITIAL_DESC;
})();
