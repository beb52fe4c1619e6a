// The OKX environment on the page: the region and demo-trading control on the
// connections page, the "모의투자" badge in the top bar of every page and the
// body's data-demo-trading. Against the stand-in bridge, and (the tests
// marked onApp) against the real application that scripts/ui-app-tests.sh
// starts, where keys of both environments are registered and kept.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');

const OKX = process.env.KELVRO_OKX_SIM ? JSON.parse(process.env.KELVRO_OKX_SIM) : null;
const onFake = { skip: process.env.KELVRO_UI_URL ? 'needs the scripted fake bridge' : false };
const onApp = {
  skip:
    process.env.KELVRO_UI_URL && OKX && OKX.demo_key
      ? false
      : 'needs the real application and the exchange simulator with a demo key (scripts/ui-app-tests.sh)',
};
const PAGES = ['home', 'strategy', 'assets', 'connections', 'ops'];

let target;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test.before(async () => {
  target = await h.startTarget();
});
test.after(async () => {
  if (target) await target.close();
});

async function waitText(page, selector, predicate, timeout) {
  const deadline = Date.now() + (timeout || 15000);
  let last = null;
  for (;;) {
    last = await page.$eval(selector, (el) => el.textContent).catch(() => null);
    if (last !== null && predicate(last)) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting on ${selector}; last text: ${JSON.stringify(last)}`);
    await sleep(50);
  }
}

async function waitDemo(page, value) {
  await page.waitForFunction((v) => document.body.dataset.demoTrading === v, value);
}

async function shot(page, name) {
  const s = await h.screenshot(target, page, name);
  assert.ok(s.variance > 50, `${s.file} looks blank (variance ${s.variance})`);
}

test('the control switches to demo trading: badge on every page, the body says so, and back', onFake, async () => {
  target.fake.reset({ signedIn: true, keyStored: true });
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await waitDemo(p, 'false');
    assert.equal(await p.isHidden('#demo-badge'), true);
    await h.gotoPage(p, 'connections');
    assert.equal(await p.inputValue('#okx-region'), 'global');
    assert.equal(await p.isChecked('#okx-demo-trading'), false);
    assert.equal(await p.getAttribute('#okx-key-page', 'href'), 'https://www.okx.com/account/my-api');
    // The control sits above the key form of the environment it chooses.
    const order = await p.$$eval('#connection-detail > *', (els) => els.map((e) => e.id));
    assert.ok(order.indexOf('okx-environment') < order.indexOf('okx-connection-form'), order.join(','));

    await p.selectOption('#okx-region', 'eea');
    await waitText(p, '#okx-env-status', (t) => t.startsWith('적용됨'));
    assert.deepEqual(target.fake.callsOf('set_okx_environment').map((c) => c.args), [{ region: 'eea', demoTrading: false }]);
    assert.equal(await p.getAttribute('#okx-key-page', 'href'), 'https://my.okx.com/account/my-api');
    assert.equal(await p.isHidden('#demo-badge'), true);

    await p.check('#okx-demo-trading');
    await waitText(p, '#okx-env-status', (t) => t.includes('모의투자'));
    assert.equal(
      await h.textOf(p, '#okx-env-status'),
      '적용됨 — 유럽 EEA · 모의투자. 이 환경의 키를 아직 등록하지 않았다면 아래에서 등록하세요.',
    );
    await waitDemo(p, 'true');
    assert.match(await h.textOf(p, '#okx-env-hint'), /모의투자 계정으로 주문합니다/);
    await shot(p, 'environment-connections-demo');
    for (const name of PAGES) {
      await h.gotoPage(p, name);
      assert.equal(await p.isVisible('#demo-badge'), true, name);
      assert.equal(await h.textOf(p, '#demo-badge'), '모의투자');
    }
    await h.gotoPage(p, 'ops');
    await shot(p, 'environment-ops-demo');

    // A fresh page learns it from the state alone.
    const again = await h.openPage(target, { width: 600, height: 900 });
    try {
      await waitDemo(again.page, 'true');
      assert.equal(await again.page.isVisible('#demo-badge'), true);
      await shot(again.page, 'environment-home-demo-narrow');
      assert.deepEqual(await again.problems(), []);
    } finally {
      await again.close();
    }

    await h.gotoPage(p, 'connections');
    await p.uncheck('#okx-demo-trading');
    await waitDemo(p, 'false');
    assert.equal(await p.isHidden('#demo-badge'), true);
    assert.deepEqual(target.fake.callsOf('set_okx_environment').map((c) => c.args).slice(-1), [
      { region: 'eea', demoTrading: false },
    ]);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('a refused switch says why and keeps the saved environment', onFake, async () => {
  target.fake.reset({ signedIn: true, keyStored: true, okxRegion: 'us', okxDemoTrading: true });
  target.fake.overrides.set_okx_environment = () => {
    throw '셸 설정 저장/조회 오류: settings.json 쓰기 실패: 디스크 가득 참';
  };
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await waitDemo(p, 'true');
    await h.gotoPage(p, 'connections');
    await p.waitForFunction(() => document.getElementById('okx-region').value === 'us');
    // A click, not uncheck(): the refusal may put the box back before
    // uncheck() looks at it again, which it would take for a missed click.
    await p.click('#okx-demo-trading');
    const text = await waitText(p, '#okx-env-status', (t) => t.startsWith('변경 실패: '));
    assert.match(text, /디스크 가득 참/);
    // The next poll puts the control back to what is saved.
    await p.waitForFunction(() => document.getElementById('okx-demo-trading').checked === true);
    assert.equal(await p.isVisible('#demo-badge'), true);
    await shot(p, 'environment-refused');
  } finally {
    await s.close();
  }
});

// --- the real application ---

async function ipc(command, args) {
  const url = new URL(process.env.KELVRO_UI_URL);
  const token = new URLSearchParams(url.hash.slice(1)).get('token');
  const res = await fetch(`${url.origin}/ipc/${command}`, {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: JSON.stringify(args || {}),
  });
  assert.equal(res.status, 200, `${command}: HTTP ${res.status}`);
  return res.json();
}

async function registerKey(p, key) {
  await p.fill('#okx-key', key.api_key);
  await p.fill('#okx-secret', key.secret);
  await p.fill('#okx-pass', key.passphrase);
  await p.click('#register-key');
  return waitText(p, '#key-hint', (t) => t.startsWith('등록됨') || t.startsWith('거부됨'));
}

test('demo trading in the application: the live key is refused there, the demo key is kept beside it', onApp, async () => {
  const s = await h.openPage(target);
  const p = s.page;
  try {
    const before = (await ipc('get_app_state')).result;
    assert.equal(before.okx_region, 'global');
    assert.equal(before.okx_demo_trading, false);
    await h.gotoPage(p, 'connections');
    await p.check('#okx-demo-trading');
    await waitDemo(p, 'true');
    assert.equal(await p.isVisible('#demo-badge'), true);
    assert.equal((await ipc('get_app_state')).result.okx_demo_trading, true);

    // The live key in demo trading: the exchange's mismatch, in words.
    const refused = await registerKey(p, OKX);
    assert.match(refused, /^거부됨: .*이 키는 글로벌 모의투자 환경의 키가 아닙니다/);
    assert.match(refused, /50101/);
    assert.match(
      await h.textOf(p, '#key-advice'),
      /^지금은 「글로벌 · 모의투자」로 설정돼 있습니다 — OKX 모의투자 화면에서 만든 API 키를 넣거나/,
    );
    await shot(p, 'app-environment-live-key-refused');

    const accepted = await registerKey(p, OKX.demo_key);
    assert.match(accepted, /^등록됨 — 계좌 /);
    await waitText(p, '#key-hint', (t) => t.startsWith('등록됨'));
    assert.equal((await ipc('get_app_state')).result.configured, true);
    for (const name of ['home', 'ops']) {
      await h.gotoPage(p, name);
      assert.equal(await p.isVisible('#demo-badge'), true, name);
    }
    await shot(p, 'app-environment-demo-ops');

    // Back to live: the live key registered earlier is still there.
    await h.gotoPage(p, 'connections');
    await p.uncheck('#okx-demo-trading');
    await waitDemo(p, 'false');
    const live = (await ipc('get_app_state')).result;
    assert.equal(live.okx_demo_trading, false);
    assert.equal(live.configured, before.configured, 'the live setup is as it was');
    assert.equal(await p.isHidden('#demo-badge'), true);
    await shot(p, 'app-environment-back-live');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});
