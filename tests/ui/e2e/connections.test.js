// The connections page and the budget field against the fake bridge: the
// connected account with its key replacement and removal, the plain line
// after each refusal of a key, and amounts typed with digit-group
// separators. Skipped when KELVRO_UI_URL points at a real bridge.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');

let target;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const onFake = { skip: process.env.KELVRO_UI_URL ? 'needs the scripted fake bridge' : false };

test.before(async () => {
  target = await h.startTarget();
});
test.after(async () => {
  if (target) await target.close();
});

function fake() {
  return target.fake;
}
async function waitText(page, selector, predicate) {
  const deadline = Date.now() + 10000;
  let last = null;
  for (;;) {
    last = await page.$eval(selector, (el) => el.textContent).catch(() => null);
    if (last !== null && predicate(last)) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting on ${selector}; last text: ${JSON.stringify(last)}`);
    await sleep(50);
  }
}
async function shot(p, name) {
  const s = await h.screenshot(target, p, name);
  assert.ok(s.variance > 50, `${s.file} looks blank (variance ${s.variance})`);
}

test('with a key registered the page shows the account; the form only behind 키 교체', onFake, async () => {
  fake().reset({ signedIn: true, keyStored: true });
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'connections');
    // The start-up read of the holdings is the account's last read.
    await waitText(p, '#okx-account-read', (t) => t === '2026. 7. 1. 18시 30분 0초 (UTC+09:00)');
    assert.equal(await p.isVisible('#okx-account'), true);
    assert.equal(await p.isHidden('#okx-connection-form'), true);
    assert.equal(await h.textOf(p, '#okx-account-label'), 'OKX · 4***5');
    assert.equal(await h.textOf(p, '#okx-account-env'), '글로벌 · 실거래');
    assert.equal(await h.textOf(p, '#okx-account-perms'), '거래 가능 · 출금 불가 — 등록할 때 OKX에서 되읽어 확인했습니다');
    assert.equal(await h.textOf(p, '#replace-key'), '키 교체');
    // The public IP stays in sight: a changed address is fixed in the whitelist.
    await p.waitForFunction(() => document.getElementById('my-ip').value === '203.0.113.7');
    assert.equal(await p.isVisible('#my-ip'), true);
    // Removal sits apart from registration.
    assert.equal(await p.$$eval('#okx-account .danger-zone #discard-key', (e) => e.length), 1);
    assert.equal(await p.$$eval('#okx-key-card #discard-key', (e) => e.length), 0);
    await shot(p, 'connections-account');

    // 키 교체 opens the form; cancelling it forgets what was typed.
    await p.click('#replace-key');
    assert.equal(await p.isVisible('#okx-key'), true);
    assert.equal(await p.evaluate(() => document.activeElement.id), 'okx-key');
    assert.equal(await h.textOf(p, '#replace-key'), '교체 취소');
    assert.equal(await p.getAttribute('#replace-key', 'aria-expanded'), 'true');
    await p.fill('#okx-key', 'half-typed');
    await shot(p, 'connections-replacing');
    await p.click('#replace-key');
    assert.equal(await p.isHidden('#okx-connection-form'), true);
    assert.equal(await p.inputValue('#okx-key'), '');

    // A replacement that passes: back to the account, read not yet.
    await p.click('#replace-key');
    await p.fill('#okx-key', 'new-trade-key');
    await p.fill('#okx-secret', 's');
    await p.fill('#okx-pass', 'p');
    await p.click('#register-key');
    await waitText(p, '#okx-account-status', (t) => t === '등록됨 — 계좌 4***5');
    assert.equal(await p.isHidden('#okx-connection-form'), true);
    assert.equal(await h.textOf(p, '#replace-key'), '키 교체');
    assert.equal(
      await h.textOf(p, '#okx-account-perms'),
      '거래 가능 · 출금 불가 — 등록할 때 OKX에서 되읽어 확인했습니다 (read_only, trade)',
    );
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('키 폐기 asks in the page own dialog; cancel keeps the key, accept removes it', onFake, async () => {
  fake().reset({ signedIn: true, keyStored: true });
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'connections');
    await p.waitForFunction(() => !document.getElementById('okx-account').hidden);
    await p.click('#discard-key');
    await p.waitForFunction(() => document.getElementById('discard-dialog').open);
    assert.equal(
      await h.textOf(p, '#discard-question'),
      '이 기기에 저장된 거래소 키를 삭제합니다. 거래소 자체의 키 폐기나 구독 해지는 아닙니다. 계속하시겠습니까?',
    );
    assert.equal(await p.evaluate(() => document.activeElement.id), 'discard-cancel', 'the safe answer has the focus');
    await shot(p, 'connections-discard-dialog');
    await p.click('#discard-cancel');
    await p.waitForFunction(() => !document.getElementById('discard-dialog').open);
    assert.equal(fake().callsOf('discard_api_key').length, 0);
    assert.equal(await p.isVisible('#okx-account'), true);

    // Escape closes it the same way.
    await p.click('#discard-key');
    await p.waitForFunction(() => document.getElementById('discard-dialog').open);
    await p.keyboard.press('Escape');
    await p.waitForFunction(() => !document.getElementById('discard-dialog').open);
    assert.equal(fake().callsOf('discard_api_key').length, 0);

    await p.click('#discard-key');
    await p.waitForFunction(() => document.getElementById('discard-dialog').open);
    await p.click('#discard-accept');
    await waitText(p, '#key-hint', (t) => t === '폐기됨 — 키체인에서 완전 삭제(K6).');
    assert.equal(fake().callsOf('discard_api_key').length, 1);
    assert.equal(await p.isHidden('#okx-account'), true);
    assert.equal(await p.isVisible('#okx-connection-form'), true);
    // Nothing native was asked.
    assert.deepEqual(s.record.dialogs, []);
    // The next poll agrees.
    await sleep(3300);
    assert.equal(await p.isHidden('#okx-account'), true);
    await shot(p, 'connections-discarded');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

// The refusals as the app words them, one per exchange code, and the line
// the page adds after each.
const REFUSALS = [
  {
    code: '50111',
    error: '키 등록/폐기 오류: 거래소 응답 HTTP 401: {"msg":"Invalid OK-ACCESS-KEY","code":"50111"}',
    advice: /^API Key가 맞지 않습니다 — /,
  },
  {
    code: '50113',
    error: '키 등록/폐기 오류: 거래소 응답 HTTP 401: {"msg":"Invalid Sign","code":"50113"}',
    advice: /^Secret이 이 키의 것이 아닙니다 — /,
  },
  {
    code: '50105',
    error: '키 등록/폐기 오류: 거래소 응답 HTTP 401: {"msg":"Invalid OK-ACCESS-PASSPHRASE","code":"50105"}',
    advice: /^Passphrase가 틀렸습니다 — /,
  },
  {
    code: '50101',
    error:
      '키 등록/폐기 오류: 이 키는 미국 모의투자 환경의 키가 아닙니다. 실거래 계정에서 만든 키로 보입니다 — OKX 모의투자 화면에서 만든 API 키를 넣어 주세요 (거래소 code=50101)',
    advice: /^지금은 「미국 · 모의투자」로 설정돼 있습니다 — OKX 모의투자 화면에서 만든 API 키를 넣거나/,
  },
  {
    code: '50120',
    error: '브로커 오류: 거래소 API 오류 code=50120: This API key doesn\'t have permission to use this function',
    advice: /^이 키에는 거래 권한이 없습니다 — /,
  },
  {
    code: 'read-only',
    error: '키 등록/폐기 오류: trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=read_only)',
    advice: /^이 키에는 거래 권한이 없습니다 — /,
  },
];

test('each refusal of a key keeps its text and gets one plain line on what to do', onFake, async () => {
  fake().reset({ signedIn: true, okxRegion: 'us', okxDemoTrading: true });
  let refusal = null;
  fake().overrides.register_api_key = () => {
    throw refusal.error;
  };
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'connections');
    for (const r of REFUSALS) {
      refusal = r;
      await p.fill('#okx-key', 'k-' + r.code);
      await p.fill('#okx-secret', 's');
      await p.fill('#okx-pass', 'p');
      await p.click('#register-key');
      const hint = await waitText(p, '#key-hint', (t) => t.startsWith('거부됨: ') && t.includes(r.error));
      assert.match(hint, /\(오류 ID err-\d{4}\)$/, r.code);
      const advice = await waitText(p, '#key-advice', (t) => r.advice.test(t));
      assert.equal(await p.isVisible('#key-advice'), true, r.code);
      assert.ok(!hint.includes(advice), 'the advice is a line of its own: ' + r.code);
      if (r.code === '50111') await shot(p, 'connections-key-error-50111');
    }
    // A refusal the table does not know leaves no stale line behind.
    refusal = { error: '키 등록/폐기 오류: HTTP 전송 오류: connection refused' };
    await p.click('#register-key');
    await waitText(p, '#key-hint', (t) => t.includes('connection refused'));
    assert.equal(await p.isHidden('#key-advice'), true);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('a run refused for the key gets the same line under its error', onFake, async () => {
  fake().reset({ signedIn: true, keyStored: true });
  fake().overrides.trigger_manual_run = () => {
    throw '브로커 오류: 거래소 응답 HTTP 401: {"msg":"Invalid OK-ACCESS-KEY","code":"50111"}';
  };
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    await p.click('#run-now');
    await h.answerReview(p, true);
    const text = await waitText(p, '#run-result', (t) => t.startsWith('오류: '));
    const lines = text.split('\n');
    assert.equal(lines.length, 2, text);
    assert.match(lines[0], /"code":"50111"/);
    assert.match(lines[1], /^API Key가 맞지 않습니다 — /);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('the budget cap takes amounts with digit-group separators and shows the saved cap grouped', onFake, async () => {
  fake().reset({ signedIn: true, keyStored: true, budgetCap: '25000' });
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    await p.waitForFunction(() => document.getElementById('budget-cap').value === '25,000');
    const cases = [
      ['1,000', '1000', '1,000'],
      [' 1 000.5 ', '1000.5', '1,000.5'],
      ['1\u00a0234\u00a0567', '1234567', '1,234,567'],
      ['2\u202f500', '2500', '2,500'],
      ['1000', '1000', '1,000'],
    ];
    for (const [typed, sent, shown] of cases) {
      const before = fake().callsOf('set_budget_cap').length;
      await p.fill('#budget-cap', typed);
      await p.click('#save-budget');
      await waitText(p, '#budget-hint', (t) => t === '저장됨 — 전략에 최대 ' + shown + ' USDT까지만 배정합니다.');
      const calls = fake().callsOf('set_budget_cap');
      assert.equal(calls.length, before + 1, typed);
      assert.deepEqual(calls.at(-1).args, { usdt: sent }, typed);
      assert.equal(await p.inputValue('#budget-cap'), shown, typed);
    }
    // Saving what the field shows sends the same amount again.
    await p.click('#save-budget');
    await waitText(p, '#budget-hint', (t) => t.startsWith('저장됨'));
    assert.deepEqual(fake().callsOf('set_budget_cap').at(-1).args, { usdt: '1000' });
    await shot(p, 'ops-budget-grouped');

    // A separator that is not between whole thousands is refused here.
    const before = fake().callsOf('set_budget_cap').length;
    for (const typed of ['1,00', '1,5', '1,000,00']) {
      await p.fill('#budget-cap', typed);
      await p.click('#save-budget');
      await waitText(p, '#budget-hint', (t) =>
        t === '저장 실패: 자릿수 구분 기호는 세 자리마다 넣으세요(예: 1,000 또는 1,000.5). 소수점은 마침표(.)로 씁니다.',
      );
    }
    assert.equal(fake().callsOf('set_budget_cap').length, before, 'nothing was sent');
    await shot(p, 'ops-budget-refused');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});
