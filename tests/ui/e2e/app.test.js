// The web UI against the real application, `kelvro --serve-ui`, with the
// signal service and exchange simulators behind it, as
// scripts/ui-app-tests.sh starts them. The tests run in order and carry the
// installation along: from a fresh one through sign-in and key registration
// to a manual run. Skipped on the stand-in bridge.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness.js');

const SIGNAL = process.env.KELVRO_SIGNAL_SIM ? JSON.parse(process.env.KELVRO_SIGNAL_SIM) : null;
const OKX = process.env.KELVRO_OKX_SIM ? JSON.parse(process.env.KELVRO_OKX_SIM) : null;
const onApp = {
  skip:
    process.env.KELVRO_UI_URL && SIGNAL && OKX && OKX.withdraw_key
      ? false
      : 'needs the real application and both simulators (scripts/ui-app-tests.sh)',
};
const SHOT_PREFIX = 'app-';
const ERROR_ID = /\(오류 ID ([0-9a-f]{8})\)/g;

let target;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test.before(async () => {
  if (!onApp.skip) target = await h.startTarget();
});
test.after(async () => {
  if (target) await target.close();
});

// The application's own answer to a command, outside the page: the token
// travels in the address fragment the program printed.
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

// What the signal service stand-in received: error reports and feedback,
// each the JSON body the application sent.
async function received() {
  const res = await fetch(`${SIGNAL.url}/_sim/reports`);
  const body = await res.json();
  return {
    clientErrors: body.client_errors.map((b) => JSON.parse(b)),
    feedback: body.feedback.map((b) => JSON.parse(b)),
  };
}

// Reports leave on a background thread: wait until `count` more than
// `before` arrived, then a little longer to see that no more come.
async function clientErrorsAfter(before, count) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const all = (await received()).clientErrors;
    if (all.length >= before + count || Date.now() > deadline) {
      await sleep(700);
      return (await received()).clientErrors.slice(before);
    }
    await sleep(100);
  }
}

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

async function shot(page, name) {
  const s = await h.screenshot(target, page, SHOT_PREFIX + name);
  assert.ok(s.variance > 50, `${s.file} looks blank (variance ${s.variance})`);
}

function idsIn(text) {
  return [...text.matchAll(ERROR_ID)].map((m) => m[1]);
}

test('onboarding from a fresh installation: sign-in, a withdrawal key refused, the trade key accepted', onApp, async () => {
  const fresh = await ipc('get_app_state');
  assert.equal(fresh.ok, true, JSON.stringify(fresh));
  assert.equal(fresh.result.configured, false, 'the tests begin on a fresh installation');
  assert.equal(fresh.result.signed_in, false);

  const s = await h.openPage(target);
  const p = s.page;
  try {
    await waitText(p, '#home-focus-title', (t) => t === '먼저 구독을 인증하세요.');
    assert.equal(await h.textOf(p, '#home-state-badge'), '시작 설정 필요');
    await shot(p, 'home-fresh');

    // Sign-in: the stand-in browser follows the authorization page back to
    // the application's loopback callback.
    await p.click('#home-primary');
    await p.waitForFunction(() => document.activeElement && document.activeElement.id === 'begin-oauth');
    await p.click('#begin-oauth');
    await waitText(p, '#oauth-badge', (t) => t !== '브라우저 대기 중…', 40000);
    assert.equal(await h.textOf(p, '#oauth-badge'), '인증 완료', await h.textOf(p, '#oauth-hint'));
    assert.equal(await h.textOf(p, '#oauth-hint'), '이 앱에 인증을 저장했습니다. 거래소 키 연결 후 보유내역을 조회하세요.');
    const opened = fs.readFileSync(process.env.KELVRO_XDG_OPEN_LOG, 'utf8').trim().split('\n');
    assert.equal(opened.length, 1, opened.join('\n'));
    assert.ok(opened[0].startsWith(SIGNAL.url + '/oauth/authorize?'), opened[0]);
    assert.equal((await ipc('get_app_state')).result.signed_in, true);

    await h.gotoPage(p, 'home');
    await waitText(p, '#home-focus-title', (t) => t === '이제 OKX 계좌를 연결하세요.');
    assert.equal(await h.textOf(p, '#step-signin-badge'), '완료');
    await p.click('#home-primary');
    await p.waitForFunction(() => document.activeElement && document.activeElement.id === 'connection-title');

    // A key that may withdraw is refused by the read-back, reported once.
    const reportsBefore = (await received()).clientErrors.length;
    const w = OKX.withdraw_key;
    await p.fill('#okx-key', w.api_key);
    await p.fill('#okx-secret', w.secret);
    await p.fill('#okx-pass', w.passphrase);
    await p.click('#register-key');
    const refused = await waitText(p, '#key-hint', (t) => t.startsWith('거부됨: '));
    assert.match(
      refused,
      /^거부됨: .*출금\(withdrawal\) 권한이 있는 키는 등록 불가 — 거부 \(perm=read_only,withdraw,trade\) \(오류 ID [0-9a-f]{8}\)$/,
    );
    const reports = await clientErrorsAfter(reportsBefore, 1);
    assert.equal(reports.length, 1, JSON.stringify(reports));
    assert.equal(reports[0].source, 'invoke:register_api_key');
    assert.equal(reports[0].trace_id, idsIn(refused)[0]);
    for (const secret of [w.secret, w.passphrase]) {
      assert.ok(!JSON.stringify(reports[0]).includes(secret), 'no secret in the report');
    }
    assert.equal((await ipc('get_app_state')).result.configured, false);
    assert.equal(await p.$eval('#key-hint', (e) => e.classList.contains('error')), true, 'a refusal is shown as an error');
    assert.match(await h.textOf(p, '#key-advice'), /^출금 권한이 켜진 키는 받지 않습니다 — /);
    await shot(p, 'connections-refused');

    // Each mistake a person makes with a key: the exchange's (or the app's)
    // refusal as it came, and one plain line on what to do. (A wrong
    // passphrase has its own test below: the same refusal twice in ten
    // minutes is reported once.)
    const mistakes = [
      ['50111', { ...OKX, api_key: OKX.api_key + 'x' }, /"code":"50111"/, /^API Key가 맞지 않습니다 — /],
      ['50113', { ...OKX, secret: OKX.secret + 'x' }, /"code":"50113"/, /^Secret이 이 키의 것이 아닙니다 — /],
      ['50101', OKX.demo_key, /code=50101/, /^지금은 「글로벌 · 실거래」로 설정돼 있습니다 — 모의투자용 키이거나/],
    ];
    if (OKX.read_only_key) {
      mistakes.push(['read only', OKX.read_only_key, /trade 권한이 없는 읽기 전용 키는 등록 불가/, /^이 키에는 거래 권한이 없습니다 — /]);
    }
    for (const [name, key, error, advice] of mistakes) {
      await p.fill('#okx-key', key.api_key);
      await p.fill('#okx-secret', key.secret);
      await p.fill('#okx-pass', key.passphrase);
      await p.click('#register-key');
      const hint = await waitText(p, '#key-hint', (t) => t.startsWith('거부됨: ') && error.test(t));
      assert.match(hint, /\(오류 ID [0-9a-f]{8}\)$/, name);
      await waitText(p, '#key-advice', (t) => advice.test(t));
      assert.equal(await p.isVisible('#key-advice'), true, name);
      if (name === '50113') await shot(p, 'connections-key-error-50113');
    }
    assert.equal((await ipc('get_app_state')).result.okx_key_stored, false, 'no refused key was stored');

    // The trade key is accepted and the fields are emptied.
    await p.fill('#okx-key', OKX.api_key);
    await p.fill('#okx-secret', OKX.secret);
    await p.fill('#okx-pass', OKX.passphrase);
    await p.click('#register-key');
    const accepted = await waitText(p, '#key-hint', (t) => !t.startsWith('권한 되읽기'));
    assert.match(accepted, /^등록됨 — 계좌 \S+/);
    assert.deepEqual(await p.$$eval('#okx-key, #okx-secret, #okx-pass', (els) => els.map((e) => e.value)), ['', '', '']);
    assert.equal(await p.$eval('#key-hint', (e) => e.classList.contains('error')), false);
    assert.equal(await p.isHidden('#key-advice'), true);

    // The page now shows what is connected, read once the holdings were.
    await p.waitForFunction(() => !document.getElementById('okx-account').hidden);
    assert.equal(await p.isHidden('#okx-connection-form'), true);
    const state = (await ipc('get_app_state')).result;
    assert.equal(state.okx_key_stored, true);
    assert.match(state.okx_account_label, /^\S\*\*\*\S$/);
    assert.equal(await h.textOf(p, '#okx-account-label'), 'OKX · ' + state.okx_account_label);
    assert.equal(accepted, '등록됨 — 계좌 ' + state.okx_account_label);
    assert.equal(await h.textOf(p, '#okx-account-perms'), '거래 가능 · 출금 불가 — 등록할 때 OKX에서 되읽어 확인했습니다 (read_only, trade)');
    await waitText(p, '#okx-account-read', (t) => /^\d{4}\. \d{1,2}\. \d{1,2}\. \d{1,2}시 \d{1,2}분 \d{1,2}초 \(UTC\+09:00\)$/.test(t));
    assert.match((await ipc('get_app_state')).result.okx_last_read_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?\+00:00$/);
    await shot(p, 'connections-account');

    // The start page turns into the dashboard.
    await h.gotoPage(p, 'home');
    await p.waitForFunction(() => !document.getElementById('home-dashboard').hidden, null, { timeout: 15000 });
    assert.equal(await h.textOf(p, '#home-title'), '설정이 준비됐어요.');
    assert.equal(await h.textOf(p, '#home-state-badge'), '설정 완료');
    assert.equal(await p.isHidden('#home-onboarding'), true);
    assert.match(await h.textOf(p, '#dash-account-detail'), /^보유내역 \d+개 조회 완료$/);
    await waitText(p, '#dash-strategy', (t) => t !== '' && !t.includes('불러오'));
    await shot(p, 'home-dashboard');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('strategy page: inspect a strategy, see its curve, make it the one in use', onApp, async () => {
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'strategy');
    await p.waitForFunction(() => document.querySelectorAll('#strategy-grid .strategy-card').length === 3);
    const labels = await p.$$eval('#strategy-grid .strategy-card h3', (els) => els.map((e) => e.textContent));
    await p.click('#strategy-grid .strategy-card:nth-child(2) button');
    await p.waitForFunction(() => document.querySelectorAll('#chart svg circle').length >= 2, null, { timeout: 15000 });
    const title = await h.textOf(p, '#chart-title');
    assert.ok(labels[1].startsWith(title.replace(' · 기간별 성과', '')), `${title} vs ${labels[1]}`);
    assert.match(await h.textOf(p, '#chart-figure'), /^[+-]\d+\.\d{2}%$/);
    assert.match(
      await h.textOf(p, '#chart-caption'),
      /^\d{4}-\d{2}-\d{2} → \d{4}-\d{2}-\d{2} · 1,000,000원 → 약 [\d,]+원 \(과거 단순 환산 · 환율 미반영 예시\)$/,
    );
    const points = await p.$$eval('#chart svg circle', (c) => c.length);
    assert.equal(await p.$$eval('#chart-table-body tr', (r) => r.length), points);
    await shot(p, 'strategy-curve');

    const apply = await h.textOf(p, '#apply-inspected');
    assert.match(apply, /을 운용 전략으로 선택$/);
    await p.click('#apply-inspected');
    await waitText(p, '#apply-status', (t) => t !== '' && !t.endsWith('…'));
    assert.equal(await h.textOf(p, '#apply-status'), '운용 전략을 저장했습니다. 주문은 연결 및 실행 탭에서 별도로 확인하세요.');
    await waitText(p, '#apply-inspected', (t) => t === '현재 운용으로 선택된 전략');
    const active = (await ipc('get_strategies')).result.filter((x) => x.active).map((x) => x.id);
    assert.deepEqual(active, ['value_tilt_k10']);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('a manual run, confirmed, executes and the assets show the new holdings as a list and a treemap', onApp, async () => {
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'assets');
    await p.waitForFunction(() => document.querySelectorAll('#positions-body tr').length >= 1);
    const before = await p.$$eval('#positions-body tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
    assert.deepEqual(before, ['현금(USDT)'], 'a funded account with nothing bought yet');

    // A page loaded after the sign-in says so on the sign-in card.
    await h.gotoPage(p, 'ops');
    await waitText(p, '#oauth-badge', (t) => t === '인증 완료');
    assert.equal(await p.isVisible('#oauth-badge'), true);
    assert.equal(await h.textOf(p, '#oauth-hint'), '이 앱에 저장된 인증이 있습니다. 만료되면 다시 인증하세요.');

    // The button first shows the demo's plan in the page's own dialog: a
    // funded account with nothing held only buys.
    await p.click('#run-now');
    await p.waitForFunction(() => {
      const b = document.getElementById('review-accept');
      return !!b && !b.disabled;
    }, null, { timeout: 60000 });
    const headline = await h.textOf(p, '#review-headline');
    const planned = Number((/^이번 실행에서 보낼 주문: 매도 0건, 매수 (\d+)건$/.exec(headline) || [])[1]);
    assert.ok(planned >= 1, headline);
    const plannedSymbols = await p.$$eval('#review-body tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent).sort());
    assert.equal(plannedSymbols.length, planned);
    assert.match(await h.textOf(p, '#review-summary'), /^시그널 [0-9a-f]{12} · 적용일 \d{4}-\d{2}-\d{2} · 기준 자산 [\d.]+ USDT$/);
    assert.equal(
      await h.textOf(p, '#review-warning'),
      '연결된 실제 계좌에서 리밸런싱 주문이 실행될 수 있습니다. 수수료·슬리피지 및 투자 손실 위험을 확인했으며 진행하시겠습니까?',
    );
    await shot(p, 'ops-review-dialog');
    await h.answerReview(p, true);
    const result = await waitText(p, '#run-result', (t) => !t.startsWith('구독 확인·검증·실행 중'), 90000);
    assert.ok(result.startsWith('리밸런싱을 실행하고 체결까지 확인했습니다.\n아티팩트: sha256:'), result);
    assert.equal(await p.$eval('#run-result', (e) => e.classList.contains('error')), false);
    await waitText(p, '#last-cycle', (t) => t.includes('executed') || t.includes('리밸런싱을 실행'));
    // With the exchange's clock far off this computer's, the run still
    // executed, and the card says how far off the computer is.
    const clockOffset = Number(process.env.KELVRO_UI_OKX_CLOCK_OFFSET || 0);
    if (Math.abs(clockOffset) > 30) {
      const warning = await waitText(p, '#clock-warning', (t) => t !== '');
      const way = clockOffset > 0 ? '늦습니다' : '빠릅니다';
      assert.match(warning, new RegExp('^컴퓨터 시계가 거래소 시각보다 \\d+초\\([^)]*\\) ' + way + ' — '), warning);
      const seconds = Number(/(\d+)초/.exec(warning)[1]);
      assert.ok(Math.abs(seconds - Math.abs(clockOffset)) <= 2, warning);
    } else {
      assert.equal(await p.isHidden('#clock-warning'), true);
    }
    await shot(p, 'ops-run-result');

    // The run refreshed the holdings: the ten tokens beside the cash.
    await h.gotoPage(p, 'assets');
    await p.waitForFunction(() => document.querySelectorAll('#positions-body tr').length === 11, null, { timeout: 15000 });
    // What the review listed is what the run bought.
    const held = await p.$$eval('#positions-body tr', (trs) => trs.map((tr) => tr.cells[0].textContent).filter((t) => !t.startsWith('현금')).sort());
    assert.deepEqual(held, plannedSymbols);
    const rows = await p.$$eval('#positions-body tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    for (const r of rows) {
      assert.equal(r.length, 8, JSON.stringify(r));
      assert.match(r[2], /^[A-Z]{3,4} [\d,]+$/, JSON.stringify(r));
      assert.match(r[3], /^\d+\.\d%$/, JSON.stringify(r));
      assert.equal(r[7], 'OKX · 현재 연결 계좌');
      if (r[0].startsWith('현금(')) {
        assert.deepEqual(r.slice(4, 6), ['—', '—'], 'cash has no target');
      } else {
        // Every token bought is named by the executed artifact.
        assert.match(r[4], /^\d+\.\d%$/, JSON.stringify(r));
        assert.match(r[5], /^[+-]?\d+\.\d%p$/, JSON.stringify(r));
      }
    }
    const targets = (await ipc('get_portfolio')).result;
    const named = targets.positions.filter((x) => x.kind === 'stock');
    assert.equal(named.length, 10);
    for (const x of named) assert.match(x.target_weight, /^0\.\d+$/, JSON.stringify(x));
    assert.match(targets.next_signal_from, /^\d{4}-(01|04|07|10)-01$/);
    assert.match(await h.textOf(p, '#total-value'), /^[A-Z]{3,4} [\d,]+(\.\d+)?$/);
    assert.equal(await h.textOf(p, '#accounts-loaded'), '1개 계좌 조회 성공 / 1개 지원');
    await shot(p, 'assets-list');

    await p.click('#view-treemap');
    await p.waitForFunction(() => document.querySelectorAll('#treemap .tile').length >= 2);
    const tiles = await p.$$eval('#treemap .tile', (els) =>
      els.map((e) => {
        const r = e.getBoundingClientRect();
        return { sym: e.querySelector('.sym').textContent, w: r.width, h: r.height };
      }),
    );
    for (const t of tiles) assert.ok(t.w >= 2 && t.h >= 2, JSON.stringify(t));
    assert.match(await h.textOf(p, '#treemap-lede'), /^비중의 분모는 계좌 전체 평가액입니다/);
    const titles = await p.$$eval('#treemap .tile.kind-stock', (els) => els.map((e) => e.title));
    for (const t of titles) assert.match(t, / · 목표 비중 \d+\.\d% · 차이 [+-]?\d+\.\d%p$/, t);
    await shot(p, 'assets-treemap');

    // The start page's card: the equity, this run, and how far the account is from its targets.
    await h.gotoPage(p, 'home');
    await waitText(p, '#dash-drift-title', (t) => t.startsWith('다음 분기 시그널'), 20000);
    assert.match(await h.textOf(p, '#dash-drift-title'), /^다음 분기 시그널은 \d{4}-(01|04|07|10)-01부터 적용됩니다\.$/);
    assert.match(await h.textOf(p, '#dash-drift-equity'), /^[A-Z]{3,4} [\d,]+(\.\d+)?$/);
    assert.match(await h.textOf(p, '#dash-drift-last'), / · 수동 · 리밸런싱을 실행하고 체결까지 확인했습니다\.$/);
    assert.match(
      await h.textOf(p, '#dash-drift-largest'),
      /^([A-Z]+ [+-]?\d+\.\d%p \(목표 \d+\.\d%\)|모든 종목이 목표 비중에서 0\.05%p 안에 있습니다\.)$/,
    );
    assert.equal(await p.isHidden('#dash-drift-review'), true, 'the signal just run is not offered again');
    await shot(p, 'home-dashboard');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('the run history card shows the manual run with its orders and exports it', onApp, async () => {
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    // Beside the automatic switch: the first day of the quarter after the one just run.
    const next = (await ipc('get_portfolio')).result.next_signal_from;
    await waitText(p, '#auto-next', (t) => t === '다음 분기 시그널은 ' + next + '부터 적용될 수 있습니다.');
    await p.waitForFunction(() => document.querySelectorAll('#history-body tr.history-run').length >= 1, null, { timeout: 15000 });
    const rows = await p.$$eval('#history-body tr.history-run', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    const run = rows.find((r) => r[1] === '수동' && r[2] === '체결 완료');
    assert.ok(run, JSON.stringify(rows));
    assert.match(run[3], /^[0-9a-f]{8}$/);
    assert.ok(Number(run[4]) >= 1, JSON.stringify(run));

    const index = rows.indexOf(run);
    await p.click(`#history-body tr.history-run >> nth=${index}`);
    await p.waitForFunction(() => document.querySelectorAll('.history-orders tbody tr').length >= 1);
    const orders = await p.$$eval('.history-orders tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.equal(orders.length, Number(run[4]));
    for (const o of orders) {
      assert.equal(o.length, 7, JSON.stringify(o));
      assert.match(o[0], /^(매수|매도)$/);
      assert.equal(o[6], '체결', JSON.stringify(o));
      assert.equal(Number(o[3]), Number(o[2]), 'filled as requested: ' + JSON.stringify(o));
    }
    const history = (await ipc('get_run_history', { limit: 5 })).result;
    assert.ok(history.runs.length >= 1);

    await p.click('#history-export');
    const status = await waitText(p, '#history-export-status', (t) => t !== '내보내는 중…');
    const m = /^저장했습니다: (\/.*\/kelvro-runs-\d{8}-\d{6}\.csv)$/.exec(status);
    assert.ok(m, status);
    assert.equal(fs.statSync(m[1]).mode & 0o777, 0o600);
    assert.ok(fs.readFileSync(m[1], 'utf8').startsWith('run_id,trigger,started_at,'));
    await shot(p, 'ops-run-history');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('connections page: the institutions and the OKX key form', onApp, async () => {
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'connections');
    const cards = await p.$$eval('#broker-grid .broker-card h3', (els) => els.map((e) => e.textContent));
    assert.deepEqual(cards, ['OKX']);
    assert.match(await h.textOf(p, '#connections-planned'), /^추가 예정 · Binance · 토스증권 · 태국 브로커 · 싱가포르 브로커 — /);
    // A key is registered: the account, and the form behind 키 교체.
    await p.waitForFunction(() => !document.getElementById('okx-account').hidden);
    assert.equal(await p.isHidden('#okx-connection-form #okx-key-card'), true);
    await p.click('#replace-key');
    assert.equal(await p.isVisible('#okx-connection-form #okx-key-card'), true);
    await p.click('#replace-key');
    await p.waitForFunction(() => {
      const v = document.getElementById('my-ip').value;
      return v !== '확인 중…';
    });
    assert.match(await p.inputValue('#my-ip'), /^127\.0\.0\.1$/);
    await shot(p, 'connections');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('feedback reaches the service with the receipt the page shows', onApp, async () => {
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    const before = (await received()).feedback.length;
    await p.selectOption('#feedback-category', { index: 1 });
    const category = await p.inputValue('#feedback-category');
    await p.fill('#feedback-message', '화면 테스트에서 보낸 의견입니다.');
    await p.fill('#feedback-contact', 'tester@example.com');
    await p.click('#feedback-send');
    const status = await waitText(p, '#feedback-status', (t) => t !== '보내는 중…');
    const m = /^접수됐습니다 \(접수 ID ([0-9a-f]{8})\)\. 이메일을 남겼다면 회신해 드립니다\.$/.exec(status);
    assert.ok(m, status);
    const got = (await received()).feedback.slice(before);
    assert.equal(got.length, 1, JSON.stringify(got));
    assert.equal(got[0].trace_id, m[1]);
    assert.equal(got[0].category, category);
    assert.equal(got[0].message, '화면 테스트에서 보낸 의견입니다.');
    assert.equal(got[0].contact, 'tester@example.com');
    assert.equal(await p.inputValue('#feedback-message'), '');
    await shot(p, 'ops-feedback');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('a key the exchange refuses shows one error id, is reported once, and keeps the stored key', onApp, async () => {
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'connections');
    const before = (await received()).clientErrors.length;
    await p.waitForFunction(() => !document.getElementById('okx-account').hidden);
    await p.click('#replace-key');
    await p.fill('#okx-key', OKX.api_key);
    await p.fill('#okx-secret', OKX.secret);
    await p.fill('#okx-pass', 'not-the-passphrase');
    await p.click('#register-key');
    const text = await waitText(p, '#key-hint', (t) => t.startsWith('거부됨: '));
    await sleep(500);
    const shown = await h.textOf(p, '#key-hint');
    assert.equal(shown, text, 'the text does not change afterwards');
    const ids = idsIn(shown);
    assert.equal(ids.length, 1, shown);
    assert.ok(shown.endsWith(`(오류 ID ${ids[0]})`), shown);
    assert.match(shown, /50105/);
    assert.match(await h.textOf(p, '#key-advice'), /^Passphrase가 틀렸습니다 — /);
    const reports = await clientErrorsAfter(before, 1);
    assert.equal(reports.length, 1, JSON.stringify(reports));
    assert.equal(reports[0].source, 'invoke:register_api_key');
    assert.equal(reports[0].trace_id, ids[0]);
    assert.ok(!reports[0].message.includes('(오류 ID'), reports[0].message);
    await shot(p, 'connections-exchange-refused');

    const state = (await ipc('get_app_state')).result;
    assert.equal(state.configured, true, 'the refused key did not replace the stored one');
    assert.equal(state.okx_key_stored, true);
    assert.equal(await p.isVisible('#okx-account'), true);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('the budget cap takes amounts typed with digit-group separators', onApp, async () => {
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    const cases = [
      ['1,000', '1000', '1,000'],
      [' 12 500.25 ', '12500.25', '12,500.25'],
      ['2\u00a0000', '2000', '2,000'],
    ];
    for (const [typed, saved, shown] of cases) {
      await p.fill('#budget-cap', typed);
      await p.click('#save-budget');
      await waitText(p, '#budget-hint', (t) => t === '저장됨 — 전략에 최대 ' + shown + ' USDT까지만 배정합니다.');
      assert.equal((await ipc('get_app_state')).result.budget_cap_usdt, saved, typed);
      assert.equal(await p.inputValue('#budget-cap'), shown);
    }
    // A page opened now shows the saved cap grouped.
    const again = await h.openPage(target);
    try {
      await h.gotoPage(again.page, 'ops');
      await again.page.waitForFunction(() => document.getElementById('budget-cap').value === '2,000');
      assert.deepEqual(await again.problems(), []);
    } finally {
      await again.close();
    }
    await p.fill('#budget-cap', '1,00');
    await p.click('#save-budget');
    await waitText(p, '#budget-hint', (t) => t.startsWith('저장 실패: 자릿수 구분 기호는'));
    assert.equal((await ipc('get_app_state')).result.budget_cap_usdt, '2000', 'nothing was saved');
    await shot(p, 'ops-budget-grouped');

    // The cap goes again, so nothing after this is sized by it.
    await p.fill('#budget-cap', '');
    await p.click('#save-budget');
    await waitText(p, '#budget-hint', (t) => t.startsWith('한도를 해제했습니다'));
    assert.equal((await ipc('get_app_state')).result.budget_cap_usdt, null);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});
