// User flows against the fake bridge, whose answers each test scripts. Skipped
// when KELVRO_UI_URL points at a real bridge.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');
const { PREVIEWS } = require('../support/fake-bridge.js');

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
function ready() {
  fake().reset({ signedIn: true, keyStored: true });
}
// Polls from the test side: the page's CSP forbids building functions from
// text, so predicates never run inside the page.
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
async function waitFor(page, fn, arg) {
  await page.waitForFunction(fn, arg);
}

test('onboarding: sign in, a withdrawal key refused, a trade key accepted, the dashboard', onFake, async () => {
  fake().reset();
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await waitText(p, '#home-focus-title', (t) => t === '먼저 구독을 인증하세요.');
    assert.equal(await h.textOf(p, '#home-state-badge'), '시작 설정 필요');
    assert.equal(await p.isHidden('#home-secondary'), true);

    await p.click('#home-primary');
    await waitFor(p, () => document.activeElement && document.activeElement.id === 'begin-oauth');
    assert.equal(await p.isVisible('#page-ops'), true);
    await p.click('#begin-oauth');
    await waitText(p, '#oauth-badge', (t) => t === '인증 완료');
    assert.equal(await h.textOf(p, '#oauth-hint'), '이 앱에 인증을 저장했습니다. 거래소 키 연결 후 보유내역을 조회하세요.');

    await h.gotoPage(p, 'home');
    await waitText(p, '#home-focus-title', (t) => t === '이제 OKX 계좌를 연결하세요.');
    assert.equal(await h.textOf(p, '#home-state-badge'), '계좌 연결 필요');
    assert.equal(await h.textOf(p, '#step-signin-badge'), '완료');
    await p.click('#home-primary');
    await waitFor(p, () => document.activeElement && document.activeElement.id === 'connection-title');

    // Empty fields send nothing.
    await p.click('#register-key');
    assert.equal(await h.textOf(p, '#key-hint'), 'API Key·Secret·Passphrase를 모두 입력하세요.');
    assert.equal(fake().callsOf('register_api_key').length, 0);

    await p.fill('#okx-key', '  withdraw-key  ');
    await p.fill('#okx-secret', 's');
    await p.fill('#okx-pass', 'p');
    await p.click('#register-key');
    await waitText(p, '#key-hint', (t) => t.startsWith('거부됨: '));
    assert.equal(
      await h.textOf(p, '#key-hint'),
      '거부됨: 키 등록/폐기 오류: 출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=read_only,withdraw,trade) (오류 ID err-0001)',
    );
    assert.deepEqual(fake().callsOf('register_api_key')[0].args, { apiKey: 'withdraw-key', secret: 's', passphrase: 'p' });

    await p.fill('#okx-key', 'trade-key');
    await p.click('#register-key');
    await waitText(p, '#key-hint', (t) => t === '등록됨 — 계좌 4***5');
    assert.deepEqual(
      await p.$$eval('#okx-key, #okx-secret, #okx-pass', (els) => els.map((e) => e.value)),
      ['', '', ''],
    );

    await h.gotoPage(p, 'home');
    await waitFor(p, () => !document.getElementById('home-dashboard').hidden);
    assert.equal(await h.textOf(p, '#home-title'), '설정이 준비됐어요.');
    assert.equal(await h.textOf(p, '#home-state-badge'), '설정 완료');
    assert.equal(await p.isHidden('#home-onboarding'), true);
    assert.equal(await h.textOf(p, '#dash-account-detail'), '보유내역 7개 조회 완료');
    await waitText(p, '#dash-strategy', (t) => t === '밸런스드');
    const shot = await h.screenshot(target, p, 'home-dashboard');
    assert.ok(shot.variance > 50);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

// Records the calls of window.kelvroReviewRun and still hands them to the
// page's own definition when a script of the page sets one.
function recordReviewRun() {
  let impl = null;
  window.__reviewRuns = 0;
  Object.defineProperty(window, 'kelvroReviewRun', {
    configurable: true,
    get() {
      return function () {
        window.__reviewRuns += 1;
        return impl ? impl.apply(this, arguments) : undefined;
      };
    },
    set(v) {
      impl = v;
    },
  });
}

test('dashboard card: equity, last run and largest drift; no new signal shows the next quarter', onFake, async () => {
  ready();
  fake().state.lastCycle = { at: '2026-07-01T00:05:00+00:00', trigger: 'auto', outcome: 'executed', detail: null };
  for (const layout of [
    { width: 980, height: 900, name: 'home-dashboard-waiting-980' },
    { width: 600, height: 1100, name: 'home-dashboard-waiting-600' },
  ]) {
    const s = await h.openPage(target, layout);
    const p = s.page;
    try {
      await waitFor(p, () => !document.getElementById('home-dashboard').hidden);
      await waitText(p, '#dash-drift-equity', (t) => t === 'USDT 3,996.96');
      assert.match(await h.textOf(p, '#dash-drift-last'), / · 자동 · 리밸런싱을 실행하고 체결까지 확인했습니다\.$/);
      // GOOGL is targeted at 25 % and not held at all: the farthest off.
      assert.equal(await h.textOf(p, '#dash-drift-largest'), 'GOOGL -25.0%p (목표 25.0%)');
      await waitText(p, '#dash-drift-summary', (t) => t === '지금 실행할 새 시그널이 없습니다.');
      assert.equal(await h.textOf(p, '#dash-drift-badge'), '대기 중');
      const next = fake().state.nextSignalFrom;
      assert.equal(await h.textOf(p, '#dash-drift-title'), `다음 분기 시그널은 ${next}부터 적용됩니다.`);
      assert.equal(await p.isHidden('#dash-drift-review'), true);
      assert.equal(await p.isHidden('#dash-drift-orders'), true);
      const box = await p.$eval('#dash-drift', (el) => ({
        right: el.getBoundingClientRect().right,
        page: document.documentElement.clientWidth,
        sideways: document.documentElement.scrollWidth > document.documentElement.clientWidth,
      }));
      assert.ok(box.right <= box.page, JSON.stringify(box));
      assert.equal(box.sideways, false);
      const shot = await h.screenshot(target, p, layout.name);
      assert.ok(shot.variance > 50);
      assert.deepEqual(await s.problems(), []);
    } finally {
      await s.close();
    }
  }
  assert.ok(fake().callsOf('preview_rebalance').length >= 1);
});

test('dashboard card: a ready preview shows the new signal; review leads to the run on the operations page', onFake, async () => {
  ready();
  fake().state.preview = 'ready';
  for (const layout of [
    { width: 980, height: 900, name: 'home-dashboard-ready-980' },
    { width: 600, height: 1200, name: 'home-dashboard-ready-600' },
  ]) {
    const s = await h.openPage(target, Object.assign({ initScript: { fn: recordReviewRun } }, layout));
    const p = s.page;
    try {
      await waitText(p, '#dash-drift-badge', (t) => t === '새 시그널 도착');
      assert.equal(await h.textOf(p, '#dash-drift-title'), '2026-10-01 적용 시그널을 실행할 수 있습니다.');
      assert.equal(await h.textOf(p, '#dash-drift-summary'), '매도 2건 · 매수 2건 · 제외 1종목');
      assert.deepEqual(await p.$$eval('#dash-drift-orders li', (els) => els.map((e) => e.textContent)), [
        '매도 MSFT 0.6 · 약 252.12 USDT',
        '매도 KO 1 · 약 61.10 USDT',
        '매수 GOOGL 5.4 · 약 998.46 USDT',
        '매수 NVDA 2.9 · 약 388.89 USDT',
      ]);
      assert.match(await h.textOf(p, '#dash-drift-note'), /추정입니다/);
      assert.equal(await p.isVisible('#dash-drift-review'), true);
      const shot = await h.screenshot(target, p, layout.name);
      assert.ok(shot.variance > 50);

      await p.click('#dash-drift-review');
      await waitFor(p, () => document.getElementById('page-ops').classList.contains('active'));
      assert.equal(await p.evaluate(() => window.__reviewRuns), 1);
      assert.equal(fake().callsOf('trigger_manual_run').length, 0, 'the review itself places nothing');
      assert.deepEqual(await s.problems(), []);
    } finally {
      await s.close();
    }
  }
});

test('dashboard card: after a run the preview is asked again, not on every poll', onFake, async () => {
  ready();
  fake().state.preview = 'ready';
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await waitText(p, '#dash-drift-badge', (t) => t === '새 시그널 도착');
    await sleep(3500); // more than one poll
    assert.equal(fake().callsOf('preview_rebalance').length, 1);
    await h.gotoPage(p, 'ops');
    fake().state.preview = 'idle';
    await p.click('#run-now');
    await h.answerReview(p, true);
    await waitText(p, '#run-result', (t) => t.startsWith('확인 완료'));
    // The review before the run asked once; the card asks once more after it.
    const beforeHome = fake().callsOf('preview_rebalance').length;
    assert.equal(beforeHome, 2);
    await h.gotoPage(p, 'home');
    await waitText(p, '#dash-drift-badge', (t) => t === '대기 중');
    assert.equal(fake().callsOf('preview_rebalance').length, beforeHome + 1);
    assert.match(await h.textOf(p, '#dash-drift-last'), / · 수동 · 확인 완료/);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('dashboard card: a failing preview still shows the next quarter and the reason', onFake, async () => {
  ready();
  fake().overrides.preview_rebalance = () => {
    throw '신호 소스: 연결 실패';
  };
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await waitText(p, '#dash-drift-summary', (t) => t.startsWith('다음 리밸런싱을 미리 보지 못했습니다: '));
    assert.equal(await h.textOf(p, '#dash-drift-summary'), '다음 리밸런싱을 미리 보지 못했습니다: 신호 소스: 연결 실패 (오류 ID err-0001)');
    const next = fake().state.nextSignalFrom;
    assert.equal(await h.textOf(p, '#dash-drift-title'), `다음 분기 시그널은 ${next}부터 적용됩니다.`);
    assert.equal(await p.isHidden('#dash-drift-review'), true);
  } finally {
    await s.close();
  }
});

test('a stored sign-in survives a reload through signed_in', onFake, async () => {
  fake().reset({ signedIn: true });
  const s = await h.openPage(target);
  try {
    await waitText(s.page, '#home-focus-title', (t) => t === '이제 OKX 계좌를 연결하세요.');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('strategy: inspect, see its curve, change period, apply', onFake, async () => {
  ready();
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'strategy');
    await waitFor(p, () => document.querySelectorAll('#strategy-grid .strategy-card').length === 3);
    assert.deepEqual(
      await p.$$eval('#strategy-grid .strategy-card button', (els) => els.map((e) => e.textContent)),
      ['자세히 보기 ↓', '자세히 보기 ↓', '자세히 보기 ↓'],
    );
    assert.equal(await h.textOf(p, '#apply-inspected'), '현재 운용으로 선택된 전략');
    assert.equal(await p.isDisabled('#apply-inspected'), true);

    await p.click('#strategy-grid .strategy-card:nth-child(2) button');
    await waitFor(p, () => document.querySelectorAll('#chart svg circle').length === 13);
    assert.equal(await h.textOf(p, '#chart-title'), '밸류 중심 · 기간별 성과');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'chart-title');
    assert.equal(
      await h.textOf(p, '#strategy-grid .strategy-card:nth-child(2) button'),
      '선택됨 · 상세 표시 중',
    );
    assert.equal(await h.textOf(p, '#strategy-help'), '선택한 전략: 밸류 중심 · 아래 성과 차트와 종목 구성을 확인하세요.');
    assert.match(await h.textOf(p, '#chart-figure'), /^\+\d+\.\d{2}%$/);
    assert.match(
      await h.textOf(p, '#chart-caption'),
      /^2023-07-31 → 2026-07-31 · 1,000,000원 → 약 [\d,]+원 \(과거 단순 환산 · 환율 미반영 예시\)$/,
    );
    assert.equal(await p.$$eval('#chart-table-body tr', (r) => r.length), 13);
    // The won figures are an illustration in dollars' returns, and say so.
    assert.equal(
      await h.textOf(p, '#chart-fx-note'),
      '원화 금액은 달러 기준 백테스트 수익률을 시작 금액에 그대로 곱한 예시입니다. 원·달러 환율 변동은 반영하지 않았습니다.',
    );
    assert.equal(await p.isVisible('#chart-fx-note'), true);

    await p.click('[data-period="12"]');
    await waitFor(p, () => document.querySelectorAll('#chart svg circle').length === 5);
    assert.match(await h.textOf(p, '#chart-caption'), /^2025-07-31 → 2026-07-31 /);
    await p.selectOption('#chart-amount', '5000000');
    await waitText(p, '#chart-caption', (t) => t.includes(' · 5,000,000원 → 약 '));
    const shot = await h.screenshot(target, p, 'strategy-curve');
    assert.ok(shot.variance > 50);

    assert.equal(await h.textOf(p, '#apply-inspected'), '밸류 중심을 운용 전략으로 선택');
    await p.click('#apply-inspected');
    await waitText(p, '#apply-status', (t) => t.startsWith('운용 전략을 저장했습니다.'));
    assert.equal(
      s.record.dialogs.at(-1).message,
      '다음 시그널 확인부터 이 운용 전략이 적용됩니다. 이 버튼 자체로 주문하지 않습니다. 변경하시겠습니까?',
    );
    assert.deepEqual(fake().callsOf('set_strategy')[0].args, { strategyId: 'value_tilt_k10' });
    await waitText(p, '#apply-inspected', (t) => t === '현재 운용으로 선택된 전략');
    assert.equal(
      await p.$$eval('#strategy-grid .badge', (els) => els.map((e) => e.closest('.strategy-card').querySelector('h3 span').textContent).join()),
      '밸류 중심',
    );
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('a curve that arrives after another strategy was inspected is dropped', onFake, async () => {
  ready();
  const f = fake();
  f.overrides.get_backtest_curve = async (args) => {
    if (args.strategyId === 'composite_equal_k10') {
      await sleep(900);
      return {
        strategy_id: 'composite_equal_k10',
        points: [
          { as_of: '2001-01-31', equity: '1' },
          { as_of: '2001-02-28', equity: '2' },
        ],
      };
    }
    return f.answer('get_backtest_curve', args);
  };
  const s = await h.openPage(target, { wait: false });
  const p = s.page;
  try {
    await h.gotoPage(p, 'strategy');
    await waitFor(p, () => document.querySelectorAll('#strategy-grid .strategy-card').length === 3);
    await p.click('#strategy-grid .strategy-card:nth-child(3) button');
    await waitFor(p, () => document.querySelectorAll('#chart svg circle').length === 13);
    await sleep(1200);
    assert.equal(await h.textOf(p, '#chart-title'), '모멘텀 · 기간별 성과');
    assert.ok(!(await h.textOf(p, '#chart-caption')).includes('2001-01-31'));
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('manual run: the review shows the plan; cancel sends nothing, accept runs and shows the result', onFake, async () => {
  ready();
  fake().state.preview = 'plan';
  fake().overrides.trigger_manual_run = () => ({
    outcome: 'executed',
    artifact_hash: 'sha256:' + 'ab'.repeat(32),
    detail: '리밸런싱 주문이 체결 확인까지 완료되었습니다.',
    alarm: null,
  });
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    await p.click('#run-now');
    await waitFor(p, () => {
      const b = document.getElementById('review-accept');
      return !!b && !b.disabled;
    });
    assert.equal(fake().callsOf('preview_rebalance').length, 1);
    assert.equal(await h.textOf(p, '#review-headline'), '이번 실행에서 보낼 주문: 매도 2건, 매수 2건');
    assert.equal(await h.textOf(p, '#review-summary'), '시그널 5e5e5e5e5e5e · 적용일 2026-07-01 · 기준 자산 3996.96 USDT');
    assert.deepEqual(
      await p.$$eval('#review-body h4', (els) => els.map((e) => e.textContent)),
      ['매도 2건 · 약 376.425 USDT', '매수 2건 · 약 617.725 USDT', '주문 없이 두는 종목 1건'],
    );
    assert.deepEqual(
      await p.$$eval('#review-body tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent).join(' '))),
      ['MSFT 0.75 420.3 315.225', 'KO 1 61.2 61.2', 'NVDA 2.5 134.05 335.125', 'AMZN 1.5 188.4 282.6'],
    );
    assert.equal(await h.textOf(p, '.review-skipped'), 'PEP — 최소 주문 단위보다 적은 잔량 — 팔 수 있는 주문이 없음');
    assert.ok((await h.textOf(p, '#review-note')).startsWith('매수 수량은 매도 주문이 현재 최우선 매수호가(bid)에 체결된다고 보고'));
    assert.equal(
      await h.textOf(p, '#review-warning'),
      '연결된 실제 계좌에서 리밸런싱 주문이 실행될 수 있습니다. 수수료·슬리피지 및 투자 손실 위험을 확인했으며 진행하시겠습니까?',
    );
    assert.equal(await p.isVisible('#review-demo'), false);
    assert.equal(await h.textOf(p, '#review-accept'), '주문 실행');
    const dialogShot = await h.screenshot(target, p, 'ops-review-dialog');
    assert.ok(dialogShot.variance > 50);

    await p.click('#review-cancel');
    await sleep(200);
    assert.equal(await p.$eval('#review-dialog', (d) => d.open), false);
    assert.equal(fake().callsOf('trigger_manual_run').length, 0);
    assert.equal(await p.isEnabled('#run-now'), true);
    assert.equal(s.record.dialogs.length, 0, 'never the browser confirm');

    // Escape closes it like cancel.
    await p.click('#run-now');
    await waitFor(p, () => document.getElementById('review-dialog').open);
    await p.keyboard.press('Escape');
    await waitFor(p, () => !document.getElementById('review-dialog').open);
    await sleep(200);
    assert.equal(fake().callsOf('trigger_manual_run').length, 0);

    await p.click('#run-now');
    await h.answerReview(p, true);
    await waitText(p, '#run-result', (t) => t.startsWith('리밸런싱을 실행하고'));
    assert.equal(
      await h.textOf(p, '#run-result'),
      '리밸런싱을 실행하고 체결까지 확인했습니다.\n아티팩트: sha256:' + 'ab'.repeat(32) + '\n리밸런싱 주문이 체결 확인까지 완료되었습니다.',
    );
    assert.equal(await p.$eval('#run-result', (e) => e.classList.contains('error')), false);
    assert.equal(fake().callsOf('trigger_manual_run').length, 1);
    const shot = await h.screenshot(target, p, 'ops-run-result');
    assert.ok(shot.variance > 50);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('the review says why nothing would trade, marks demo trading, and opens from any page', onFake, async () => {
  ready();
  const answers = [
    { status: 'blocked', artifact_hash: null, effective_from: null, equity: null, orders: [], skipped: [{ symbol: '', reason: '이전 실행이 끝까지 확인되지 않아 새 주문을 멈춰 두었습니다.' }], weights: [], message: '이전 실행이 끝까지 확인되지 않아 새 주문을 멈춰 두었습니다.' },
    { status: 'idle', artifact_hash: 'sha256:' + '12'.repeat(32), effective_from: '2026-10-01', equity: null, orders: [], skipped: [], weights: [], message: null },
  ];
  fake().overrides.preview_rebalance = () => {
    const next = answers.shift();
    if (!next) throw '코어 오류: 미리보기 실패';
    return next;
  };
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await p.evaluate(() => {
      document.body.dataset.demoTrading = 'true';
    });
    // From the start page: the global goes to the operations page first.
    await p.evaluate(() => window.kelvroReviewRun());
    await waitFor(p, () => document.getElementById('page-ops').classList.contains('active'));
    await waitFor(p, () => !document.getElementById('review-accept').disabled);
    assert.equal(await h.textOf(p, '#review-headline'), '이전 실행이 끝까지 확인되지 않아 새 주문을 멈춰 두었습니다.');
    assert.equal(await p.$$eval('#review-body *', (els) => els.length), 0);
    assert.equal(await p.isVisible('#review-demo'), true);
    assert.equal(await h.textOf(p, '#review-accept'), '그래도 실행');
    await h.answerReview(p, false);

    await p.click('#run-now');
    await waitFor(p, () => !document.getElementById('review-accept').disabled);
    assert.equal(await h.textOf(p, '#review-headline'), '다음 시그널은 2026-10-01부터 적용됩니다 — 지금 보낼 주문이 없습니다.');
    await h.answerReview(p, false);

    await p.click('#run-now');
    await waitFor(p, () => !document.getElementById('review-accept').disabled);
    assert.ok((await h.textOf(p, '#review-headline')).startsWith('미리보기를 불러오지 못했습니다: 코어 오류: 미리보기 실패'));
    await h.answerReview(p, false);
    assert.equal(fake().callsOf('trigger_manual_run').length, 0);
    const errors = (await s.problems()).filter((e) => !e.includes('미리보기 실패'));
    assert.deepEqual(errors, []);
  } finally {
    await s.close();
  }
});

test('the retry box follows recovery_pending and an alarm is reported on every poll', onFake, async () => {
  ready();
  fake().state.recoveryPending = 1;
  fake().state.alarm = { kind: 'verify_mismatch', message: '체결 수량 불일치' };
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    await waitFor(p, () => !document.getElementById('pending-box').hidden);
    await waitText(p, '#alarm-badge', (t) => t === 'verify_mismatch');
    assert.equal(await p.getAttribute('#alarm-badge', 'title'), '체결 수량 불일치');
    await sleep(3300);
    const alarms = fake().callsOf('report_client_error').filter((c) => c.args.source === 'alarm:verify_mismatch');
    assert.ok(alarms.length >= 2, 'reported again on the next poll: ' + alarms.length);
    fake().state.recoveryPending = 0;
    fake().state.alarm = null;
    await waitFor(p, () => document.getElementById('pending-box').hidden, undefined);
    await waitText(p, '#alarm-badge', (t) => t === '없음');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('a computer clock far off the exchange is warned about on the operations card, and only then', onFake, async () => {
  ready();
  fake().state.clockOffsetSeconds = 7200;
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    const text = await waitText(p, '#clock-warning', (t) => t !== '');
    assert.equal(
      text,
      '컴퓨터 시계가 거래소 시각보다 7200초(약 2시간) 늦습니다 — 시간 동기화를 켜 주세요. 그동안 Kelvro는 거래소 시각으로 보정해 계속 실행합니다.',
    );
    assert.equal(await p.isVisible('#clock-warning'), true);
    await h.screenshot(target, p, 'ops-clock-warning');
    // A run holding the engine answers without the offset: the warning stays.
    fake().state.engineState = 'running';
    fake().state.clockOffsetSeconds = null;
    await waitText(p, '#app-state', (t) => t === 'running');
    assert.equal(await p.isVisible('#clock-warning'), true);
    // Once the clock is right again the warning goes.
    fake().state.engineState = 'idle';
    fake().state.clockOffsetSeconds = 1;
    await waitFor(p, () => document.getElementById('clock-warning').hidden);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('beside automatic rebalancing: when the next quarter can apply, and that a closed app orders nothing', onFake, async () => {
  const OFFLINE =
    '컴퓨터가 꺼져 있거나 앱이 종료된 동안에는 주문하지 않습니다. 자동 리밸런싱이 켜져 있으면 다음에 앱이 시작될 때 최신 시그널을 확인해 밀린 리밸런싱을 실행합니다.';
  const cases = [
    ['after a run: the next quarter\'s first day', () => ready(), (next) => '다음 분기 시그널은 ' + next + '부터 적용될 수 있습니다.'],
    [
      'the quarter has begun, its signal not yet run',
      () => {
        ready();
        fake().state.nextSignalFrom = '2020-01-01';
      },
      () => '다음 분기 시그널(2020-01-01부터 적용)이 발행되기를 기다리고 있습니다.',
    ],
    [
      'before any run',
      () => {
        ready();
        fake().state.nextSignalFrom = null;
      },
      () => '아직 실행한 시그널이 없습니다. 첫 리밸런싱은 지금 적용 중인 최신 시그널로 합니다.',
    ],
    ['no account connected yet', () => fake().reset(), () => '다음 분기 시그널의 적용 시작일은 OKX 보유내역을 불러오면 표시됩니다.'],
  ];
  for (const [name, arrange, want] of cases) {
    arrange();
    const expected = want(fake().state.nextSignalFrom);
    const s = await h.openPage(target);
    const p = s.page;
    try {
      await h.gotoPage(p, 'ops');
      await waitText(p, '#auto-next', (t) => t === expected).catch((e) => assert.fail(name + ': ' + e.message));
      assert.equal(await h.textOf(p, '#auto-offline'), OFFLINE, name);
      // Both lines sit in the automatic-rebalancing card, under its switch.
      assert.deepEqual(
        await p.$eval('#auto-rebalance', (box) => {
          const card = box.closest('.card');
          return ['auto-next', 'auto-offline'].map((id) => {
            const el = document.getElementById(id);
            const below = box.getBoundingClientRect().bottom <= el.getBoundingClientRect().top;
            return card.contains(el) && below && el.getBoundingClientRect().height > 0;
          });
        }),
        [true, true],
        name,
      );
      if (name.startsWith('after a run')) {
        const shot = await h.screenshot(target, p, 'ops-auto-schedule');
        assert.ok(shot.variance > 50);
      }
      assert.deepEqual(await s.problems(), [], name);
    } finally {
      await s.close();
    }
  }
});

test('a failing command shows its error id once and is reported once', onFake, async () => {
  ready();
  fake().overrides.trigger_manual_run = () => {
    throw '코어 오류: 거래소 API 오류 code=50110: IP not allowed';
  };
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    const before = fake().callsOf('report_client_error').length;
    await p.click('#run-now');
    await h.answerReview(p, true);
    await waitText(p, '#run-result', (t) => t.startsWith('오류: '));
    await sleep(500);
    const text = await h.textOf(p, '#run-result');
    assert.equal(text.split('(오류 ID ').length - 1, 1, text);
    assert.equal(
      text,
      '오류: 코어 오류: 거래소 API 오류 code=50110: IP not allowed (오류 ID err-0001)' +
        ' — OKX가 이 IP를 허용하지 않습니다. 위 공인 IP를 OKX API 키의 IP 화이트리스트에 추가한 뒤 다시 시도하세요.',
    );
    const reports = fake().callsOf('report_client_error').slice(before);
    assert.deepEqual(
      reports.map((c) => c.args),
      [{ source: 'invoke:trigger_manual_run', message: '코어 오류: 거래소 API 오류 code=50110: IP not allowed' }],
    );
    assert.equal(await p.$eval('#run-result', (e) => e.classList.contains('error')), true);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('a failing report is swallowed: the error text is shown without an id', onFake, async () => {
  ready();
  fake().overrides.report_client_error = () => {
    throw 'report endpoint down';
  };
  fake().overrides.set_budget_cap = () => {
    throw '셸 설정 저장/조회 오류: 운용 한도는 숫자(USDT)로 입력하세요';
  };
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    await p.fill('#budget-cap', 'abc');
    await p.click('#save-budget');
    await waitText(p, '#budget-hint', (t) => t.startsWith('저장 실패'));
    assert.equal(await h.textOf(p, '#budget-hint'), '저장 실패: 셸 설정 저장/조회 오류: 운용 한도는 숫자(USDT)로 입력하세요');
    assert.equal(fake().callsOf('report_client_error').length, 1);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('not-configured answers are shown but never reported', onFake, async () => {
  fake().reset();
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'assets');
    await waitText(p, '#portfolio-message', (t) => t.includes('설정이 완료되지 않음'));
    await sleep(300);
    assert.equal(fake().callsOf('report_client_error').length, 0);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('assets: list, totals, treemap with grouping, skipped note and resize', onFake, async () => {
  ready();
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'assets');
    await waitFor(p, () => document.querySelectorAll('#positions-body tr').length === 8);
    assert.equal(await h.textOf(p, '#total-value'), 'USDT 3,996.96');
    assert.equal(await h.textOf(p, '#accounts-loaded'), '1개 계좌 조회 성공 / 1개 지원');
    assert.match(await h.textOf(p, '#positions-updated'), / \(UTC\+09:00\)$/);
    assert.equal(await h.textOf(p, '#portfolio-message'), 'OKX 계좌 평가액 표시 · 수익률은 미제공');
    const rows = await p.$$eval('#positions-body tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows[0], ['USDT', '1520.50000000', 'USDT 1,521', '38.0%', '—', '—', '미제공', 'OKX · 현재 연결 계좌']);
    assert.deepEqual(rows[6], ['TSLA', '0.01', '미제공', '미제공', '5.0%', '—', '미제공', 'OKX · 현재 연결 계좌']);
    // The institutions still to come share one line instead of a tab each.
    const tabs = await p.$$eval('#portfolio-tabs .tab', (els) => els.map((e) => e.textContent));
    assert.deepEqual(tabs, ['전체 · 조회 가능 계좌7', 'OKX7']);
    assert.equal(
      await h.textOf(p, '#portfolio-planned'),
      '추가 예정 · Binance · 토스증권 · 태국 브로커 · 싱가포르 브로커 — 연결되지 않은 기관은 합계에 포함되지 않습니다.',
    );
    assert.equal(await p.isVisible('#portfolio-planned'), true);
    await p.click('#portfolio-tabs .tab:nth-child(2)');
    await waitFor(p, () => document.querySelector('#portfolio-tabs .tab:nth-child(2)').getAttribute('aria-pressed') === 'true');
    assert.equal(await h.textOf(p, '#total-value'), 'USDT 3,996.96');
    await p.click('#portfolio-tabs .tab:nth-child(1)');

    await p.click('#view-treemap');
    await waitFor(p, () => document.querySelectorAll('#treemap .tile').length === 5);
    const tiles = await p.$$eval('#treemap .tile', (els) =>
      els.map((e) => ({ sym: e.querySelector('.sym').textContent, title: e.title, w: e.getBoundingClientRect().width })),
    );
    assert.deepEqual(
      tiles.map((t) => t.sym),
      ['USDT', 'MSFT', 'AAPL', 'NVDA', '기타 2종목'],
    );
    assert.equal(tiles[4].title, '기타 2종목 · 평가액 USDT 111.21 · 비중 2.8%\nKO, PEP');
    assert.equal(tiles[1].title, 'MSFT · 평가액 USDT 1,050.75 · 비중 26.3% · 목표 비중 25.0% · 차이 +1.3%p');
    assert.equal(
      await h.textOf(p, '#treemap-lede'),
      '비중의 분모는 계좌 전체 평가액입니다 — 대기 현금 38.0%도 타일로 포함됩니다.',
    );
    assert.equal(await h.textOf(p, '#treemap-note'), '1개 자산은 거래소가 평가액을 주지 않아 비중에서 제외했습니다.');
    const shot = await h.screenshot(target, p, 'assets-treemap');
    assert.ok(shot.variance > 50);

    const wideRight = await p.$$eval('#treemap .tile', (els) => Math.max(...els.map((e) => e.offsetLeft + e.offsetWidth)));
    await p.setViewportSize({ width: 640, height: 900 });
    await p.waitForFunction(
      (w) => Math.max(...[...document.querySelectorAll('#treemap .tile')].map((e) => e.offsetLeft + e.offsetWidth)) < w,
      wideRight - 100,
    );
    const narrowRight = await p.$$eval('#treemap .tile', (els) => Math.max(...els.map((e) => e.offsetLeft + e.offsetWidth)));
    const box = await p.$eval('#treemap', (e) => e.clientWidth);
    assert.ok(Math.abs(narrowRight - box) <= 2, `tiles fill the resized box: ${narrowRight} vs ${box}`);
    const shotNarrow = await h.screenshot(target, p, 'assets-treemap-narrow');
    assert.ok(shotNarrow.variance > 50);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

// How the assets table sits in its card: the headers shown, the numeric and
// ticker cells that take more than one line, and whether anything sticks out
// of the card or makes the page scroll sideways.
async function assetsTableLayout(page) {
  return page.evaluate(() => {
    const shown = (el) => getComputedStyle(el).display !== 'none';
    const lines = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    };
    const card = document.getElementById('portfolio-view-card').getBoundingClientRect();
    const wrap = document.getElementById('portfolio-list');
    const box = wrap.getBoundingClientRect();
    return {
      headers: [...document.querySelectorAll('#portfolio-list th')].filter(shown).map((th) => th.textContent),
      broken: [...document.querySelectorAll('#positions-body td.num, #positions-body td.mono')]
        .filter((td) => shown(td) && lines(td) > 1)
        .map((td) => td.textContent),
      insideCard: box.left >= card.left - 0.5 && box.right <= card.right + 0.5,
      scrolls: wrap.scrollWidth > wrap.clientWidth,
      overflowX: getComputedStyle(wrap).overflowX,
      pageScrollsSideways: document.documentElement.scrollWidth > document.documentElement.clientWidth,
    };
  });
}

test('assets at 600 px: numbers stay on one line, the least-needed columns give way, nothing leaves the card', onFake, async () => {
  ready();
  const s = await h.openPage(target, { width: 600, height: 900 });
  const p = s.page;
  try {
    await h.gotoPage(p, 'assets');
    await waitFor(p, () => document.querySelectorAll('#positions-body tr').length === 8);
    let layout = await assetsTableLayout(p);
    assert.deepEqual(layout.broken, [], 'numbers and tickers on one line');
    assert.deepEqual(layout.headers, ['자산', '보유수량', '평가금액', '비중', '목표 비중', '차이']);
    assert.ok(layout.insideCard, 'the table stays inside its card');
    assert.equal(layout.scrolls, false, 'six columns fit without scrolling');
    assert.equal(layout.pageScrollsSideways, false);
    const shot = await h.screenshot(target, p, 'assets-list-600');
    assert.ok(shot.variance > 50);

    // At the window's normal width every column is back, still one line each.
    await p.setViewportSize({ width: 980, height: 680 });
    layout = await assetsTableLayout(p);
    assert.deepEqual(layout.headers, ['자산', '보유수량', '평가금액', '비중', '목표 비중', '차이', '수익률', '기관 · 계좌']);
    assert.deepEqual(layout.broken, []);
    assert.equal(layout.scrolls, false);
    assert.equal(layout.pageScrollsSideways, false);
    const wide = await h.screenshot(target, p, 'assets-list-980');
    assert.ok(wide.variance > 50);

    // Numbers too long for the narrow card scroll inside it, unbroken.
    fake().state.positions.push({
      symbol: 'BRK.A',
      quantity: '123456789012.123456789012',
      value: '98765432109876.5',
      kind: 'stock',
    });
    await p.setViewportSize({ width: 600, height: 900 });
    await p.click('#refresh-positions');
    await waitFor(p, () => document.querySelectorAll('#positions-body tr').length === 9);
    layout = await assetsTableLayout(p);
    assert.deepEqual(layout.broken, []);
    assert.ok(layout.scrolls, 'the long row is wider than the card');
    assert.equal(layout.overflowX, 'auto');
    assert.ok(layout.insideCard);
    assert.equal(layout.pageScrollsSideways, false);
    const long = await h.screenshot(target, p, 'assets-list-600-long');
    assert.ok(long.variance > 50);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('treemap chosen while the assets page is hidden never draws at zero width', onFake, async () => {
  ready();
  const s = await h.openPage(target);
  const p = s.page;
  try {
    // Choose the treemap view without showing the page, as a late answer would.
    await p.evaluate(() => document.getElementById('view-treemap').click());
    const tiles = await p.$$eval('#treemap .tile', (els) => els.length);
    const msg = await p.$eval('#treemap', (e) => e.textContent);
    assert.equal(tiles, 0);
    assert.equal(msg, '표시 영역을 측정하지 못해 비중을 그리지 못했습니다.');
    await h.gotoPage(p, 'assets');
    await waitFor(p, () => document.querySelectorAll('#treemap .tile').length === 5);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('connections: the planned institutions are one line and take no credentials', onFake, async () => {
  fake().reset({ signedIn: true });
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'connections');
    assert.equal(await p.$$eval('#okx-connection-form #okx-key-card', (e) => e.length), 1);
    assert.equal(await p.$$eval('#page-ops #okx-key-card', (e) => e.length), 0);
    assert.equal(
      await h.textOf(p, '#connection-desc'),
      '현재 OKX 1계좌만 지원합니다. 새 키를 등록하면 기존 연결을 대체합니다. 조회·거래 권한만 허용하고 출금 권한은 끄세요.',
    );
    await waitFor(p, () => document.getElementById('my-ip').value === '203.0.113.7');
    const cards = await p.$$eval('#broker-grid .broker-card', (els) =>
      els.map((e) => [e.querySelector('.badge').textContent, e.querySelector('h3').textContent, e.querySelector('p').textContent, e.querySelector('button').textContent]),
    );
    assert.deepEqual(cards, [['연결 지원 · 1계좌', 'OKX', '글로벌 · 디지털 자산', '연결 · 키 관리']]);
    assert.equal(
      await h.textOf(p, '#connections-planned'),
      '추가 예정 · Binance · 토스증권 · 태국 브로커 · 싱가포르 브로커 — 공식 연동 지원과 인증 방식 확인 후 제공됩니다. 아직 인증정보를 입력받지 않습니다.',
    );
    assert.equal(await p.$$eval('#connections-planned input, #connections-planned button', (e) => e.length), 0);
    assert.equal(await h.textOf(p, '#connection-title'), 'OKX 연결');
    // No key: the form as it always was, the account view out of sight.
    assert.equal(await p.isVisible('#okx-connection-form'), true);
    assert.equal(await p.isHidden('#okx-account'), true);
    await p.click('#broker-grid .broker-card:nth-child(1) button');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'connection-title');
    const shot = await h.screenshot(target, p, 'connections-no-key');
    assert.ok(shot.variance > 50);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('feedback: empty message refused locally, then sent, then a failure with the support address', onFake, async () => {
  ready();
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    await p.fill('#feedback-message', '   ');
    await p.click('#feedback-send');
    assert.equal(await h.textOf(p, '#feedback-status'), '내용을 입력하세요.');
    assert.equal(fake().callsOf('submit_feedback').length, 0);

    await p.selectOption('#feedback-category', 'inquiry');
    await p.fill('#feedback-message', '차트가 안 보여요');
    await p.fill('#feedback-contact', ' me@example.com ');
    await p.click('#feedback-send');
    await waitText(p, '#feedback-status', (t) => t.startsWith('접수됐습니다'));
    assert.equal(await h.textOf(p, '#feedback-status'), '접수됐습니다 (접수 ID fb-7f3a91c2). 이메일을 남겼다면 회신해 드립니다.');
    assert.deepEqual(fake().callsOf('submit_feedback')[0].args, {
      category: 'inquiry',
      message: '차트가 안 보여요',
      contact: 'me@example.com',
    });
    assert.equal(await p.inputValue('#feedback-message'), '');
    assert.equal(await p.inputValue('#feedback-contact'), '');

    fake().overrides.submit_feedback = () => {
      throw '문의/버그 신고 전송 실패: 서버 응답 HTTP 500';
    };
    await p.fill('#feedback-message', '다시');
    await p.click('#feedback-send');
    await waitText(p, '#feedback-status', (t) => t.startsWith('전송 실패'));
    assert.equal(
      await h.textOf(p, '#feedback-status'),
      '전송 실패: 문의/버그 신고 전송 실패: 서버 응답 HTTP 500 (오류 ID err-0001) — 잠시 후 다시 시도하거나 support@kelvro.io으로 문의해 주세요.',
    );
    assert.deepEqual(fake().callsOf('submit_feedback')[1].args.contact, null);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('operations controls: budget cap, automatic rebalancing, start at login, public IP copy', onFake, async () => {
  ready();
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    await p.fill('#budget-cap', ' 100.50 ');
    await sleep(3300); // a poll during the edit must not overwrite it
    assert.equal(await p.inputValue('#budget-cap'), ' 100.50 ');
    await p.click('#save-budget');
    await waitText(p, '#budget-hint', (t) => t.startsWith('저장됨'));
    assert.equal(await h.textOf(p, '#budget-hint'), '저장됨 — 전략에 최대 100.5 USDT까지만 배정합니다.');
    assert.deepEqual(fake().callsOf('set_budget_cap')[0].args, { usdt: '100.50' });
    await waitFor(p, () => document.getElementById('budget-cap').value === '100.5');
    await p.fill('#budget-cap', '');
    await p.click('#save-budget');
    await waitText(p, '#budget-hint', (t) => t.startsWith('한도를 해제했습니다'));
    assert.deepEqual(fake().callsOf('set_budget_cap')[1].args, { usdt: null });

    s.record.dialogAnswer = false;
    await p.click('#auto-rebalance');
    await sleep(200);
    assert.equal(await p.isChecked('#auto-rebalance'), false);
    assert.equal(fake().callsOf('set_auto_rebalance').length, 0);
    assert.ok(s.record.dialogs.at(-1).message.startsWith('자동 리밸런싱을 켭니다.\n\n'));
    s.record.dialogAnswer = true;
    await p.click('#auto-rebalance');
    await waitFor(p, () => document.getElementById('auto-hint').textContent.startsWith('켜져 있습니다.'));
    assert.equal(await p.isChecked('#auto-rebalance'), true);
    const dialogsBefore = s.record.dialogs.length;
    await p.click('#auto-rebalance');
    await waitFor(p, () => document.getElementById('auto-hint').textContent.startsWith('꺼져 있습니다.'));
    assert.equal(s.record.dialogs.length, dialogsBefore, 'switching off asks nothing');

    fake().overrides.set_autostart = () => false;
    await p.click('#autostart');
    await sleep(300);
    assert.equal(await p.isChecked('#autostart'), false, 'the box takes the returned value');
    fake().overrides.set_autostart = () => {
      throw '자동실행 설정 실패: no login items';
    };
    await p.click('#autostart');
    await waitFor(p, () => !document.getElementById('autostart').disabled);
    await sleep(200);
    assert.ok(s.record.dialogs.at(-1).message.startsWith('자동실행 설정 실패: 자동실행 설정 실패: no login items'));

    await h.gotoPage(p, 'connections');
    await p.click('#copy-ip');
    await waitText(p, '#copy-ip', (t) => t === '복사됨 ✓' || t === '직접 선택해 복사하세요');
    await waitText(p, '#copy-ip', (t) => t === '복사');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('values carrying HTML are shown as text, never as markup', onFake, async () => {
  ready();
  const evil = '<img src=x id=pwned>';
  fake().state.positions = [
    { symbol: evil, quantity: '<b>1</b>', value: '10', kind: 'stock' },
    { symbol: 'USDT', quantity: '5', value: '5', kind: 'cash' },
  ];
  fake().state.totalEquity = '15';
  fake().state.unheldTargets = [{ symbol: evil, target_weight: '0.5' }];
  fake().overrides.preview_rebalance = () =>
    Object.assign({}, PREVIEWS.ready, {
      effective_from: evil,
      orders: [{ side: 'buy', symbol: evil, inst_id: evil, quantity: '<b>2</b>', price: '1', usdt: '<i>2</i>' }],
    });
  fake().overrides.get_strategies = () => [
    { id: 'composite_equal_k10', label: '<i id=pwned>밸런스드</i>', description: '<script>x</script>', total_return_pct: '<u>1</u>', max_drawdown_pct: '1', sharpe: '1', active: true },
  ];
  fake().overrides.trigger_manual_run = () => {
    throw '<img src=y id=pwned onerror=alert(1)>';
  };
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'assets');
    await waitFor(p, () => document.querySelectorAll('#positions-body tr').length === 3);
    assert.equal(await h.textOf(p, '#positions-body tr:first-child td:first-child'), evil);
    assert.equal(await h.textOf(p, '#positions-body tr:last-child td:first-child'), evil);
    await p.click('#view-treemap');
    await waitFor(p, () => document.querySelectorAll('#treemap .tile').length === 2);
    await h.gotoPage(p, 'strategy');
    await waitFor(p, () => document.querySelectorAll('#strategy-grid .strategy-card').length === 1);
    assert.equal(await h.textOf(p, '#strategy-grid h3 span'), '<i id=pwned>밸런스드</i>');
    await h.gotoPage(p, 'ops');
    await p.click('#run-now');
    await h.answerReview(p, true);
    await waitText(p, '#run-result', (t) => t.startsWith('오류: '));
    assert.ok((await h.textOf(p, '#run-result')).startsWith('오류: <img src=y id=pwned onerror=alert(1)>'));
    await h.gotoPage(p, 'home');
    await waitText(p, '#dash-drift-orders', (t) => t.includes(evil));
    assert.equal(await h.textOf(p, '#dash-drift-orders li'), '매수 ' + evil + ' <b>2</b> · 약 <i>2</i> USDT');
    assert.equal(await h.textOf(p, '#dash-drift-title'), evil + ' 적용 시그널을 실행할 수 있습니다.');
    assert.equal(await p.$$eval('#pwned, img', (els) => els.length), 0);
    assert.ok(!s.record.dialogs.some((d) => d.type === 'alert'));
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('malformed answers show their message and leave the page working', onFake, async () => {
  ready();
  fake().overrides.get_portfolio = () => ({ total_equity: '1', currency: 'USDT' });
  fake().overrides.get_strategies = () => [];
  fake().overrides.get_app_state = () => 'not an object';
  fake().overrides.trigger_manual_run = () => ({ nothing: true });
  const s = await h.openPage(target, { wait: false });
  const p = s.page;
  try {
    await waitText(p, '#heartbeat', (t) => t === '앱 응답 없음');
    await h.gotoPage(p, 'assets');
    await waitText(p, '#portfolio-message', (t) => t.includes('포트폴리오 응답 형식이 올바르지 않습니다.'));
    assert.equal(
      await h.textOf(p, '#portfolio-message'),
      '보유내역 조회 실패 — 인증·거래소 연결 확인 후 다시 조회하세요. 포트폴리오 응답 형식이 올바르지 않습니다.',
    );
    await h.gotoPage(p, 'strategy');
    await waitText(p, '#strategy-grid', (t) => t.includes('전략 카탈로그가 비어 있습니다.'));
    assert.equal(await h.textOf(p, '#strategy-grid .status'), '전략을 불러오지 못했습니다: 전략 카탈로그가 비어 있습니다.');
    assert.equal(await h.textOf(p, '#apply-inspected'), '전략을 불러오지 못했습니다');
    assert.equal(await p.isDisabled('#apply-inspected'), true);
    assert.equal(await h.textOf(p, '#step-strategy-text'), '현재 운용: 전략을 불러오지 못했습니다 · 전략 탐색에서 성과와 구성을 확인할 수 있습니다.');

    // The reload button loads again; now with a curve full of bad points.
    delete fake().overrides.get_strategies;
    fake().overrides.get_backtest_curve = () => ({
      strategy_id: 'composite_equal_k10',
      points: [{ as_of: '2024-02-30', equity: '1' }, { as_of: '2024-03-31', equity: 'NaN' }, { as_of: '2024-04-30', equity: '-2' }, { as_of: '2024-05-31', equity: '1.2' }, 7, null],
    });
    await p.click('#strategy-grid button');
    await waitFor(p, () => document.querySelectorAll('#strategy-grid .strategy-card').length === 3);
    await waitText(p, '#chart-figure', (t) => t === '시계열 준비 중');
    assert.equal(await h.textOf(p, '#chart-caption'), '전체 기간 요약 지표만 제공됩니다.');
    assert.equal(await h.textOf(p, '#chart .chart-placeholder'), '검증된 기간별 데이터가 아직 없습니다.다른 전략의 곡선으로 대체하지 않습니다.');

    await h.gotoPage(p, 'ops');
    await p.click('#run-now');
    await h.answerReview(p, true);
    await waitText(p, '#run-result', (t) => t === '실행 결과 응답 형식이 올바르지 않습니다.');
    const shot = await h.screenshot(target, p, 'ops-malformed');
    assert.ok(shot.variance > 50);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('uncaught errors and unhandled rejections are reported; already reported ones are not', onFake, async () => {
  ready();
  const s = await h.openPage(target);
  const p = s.page;
  try {
    const before = fake().callsOf('report_client_error').length;
    await p.evaluate(() => {
      const e = new Error('done before');
      e.reported = true;
      Promise.reject(e);
      Promise.reject(new Error('stray rejection'));
    });
    await sleep(400);
    const sources = fake()
      .callsOf('report_client_error')
      .slice(before)
      .map((c) => c.args);
    assert.deepEqual(sources, [{ source: 'ui:unhandledrejection', message: 'stray rejection' }]);
    await p.evaluate(() => {
      setTimeout(() => {
        throw new Error('late boom');
      });
    });
    await sleep(400);
    const uncaught = fake()
      .callsOf('report_client_error')
      .filter((c) => c.args.source === 'ui:error');
    assert.equal(uncaught.length, 1);
    assert.match(uncaught[0].args.message, /^late boom @[^:]+:\d+$/);
    // Pageerror entries from the deliberate rejections are expected here.
    s.record.errors.length = 0;
  } finally {
    await s.close();
  }
});

test('in the desktop window the injected kelvroHost carries every command', onFake, async () => {
  ready();
  fake().overrides.discard_api_key = () => {
    throw '키 등록/폐기 오류: 키체인 삭제 실패: locked';
  };
  const token = new URL(target.url).hash.slice('#token='.length);
  // The window's host object, played here over the fake's HTTP side: it
  // resolves with the result and rejects with an Error carrying the text.
  const host = {
    fn: (tok) => {
      const invoke = async (command, args) => {
        const r = await fetch('/ipc/' + command, {
          method: 'POST',
          headers: { Authorization: 'Bearer ' + tok },
          body: JSON.stringify(args),
        });
        const body = await r.json();
        if (body.ok) return body.result;
        throw new Error(body.error);
      };
      Object.defineProperty(window, 'kelvroHost', { value: Object.freeze({ kind: 'window', invoke }) });
    },
    arg: token,
  };
  const bare = target.url.slice(0, target.url.indexOf('#'));
  const s = await h.openPage(target, { url: bare, initScript: host });
  const p = s.page;
  try {
    await h.gotoPage(p, 'connections');
    await p.click('#discard-key');
    await waitFor(p, () => document.getElementById('discard-dialog').open);
    await p.click('#discard-accept');
    await waitText(p, '#okx-account-status', (t) => t.startsWith('폐기 실패'));
    assert.equal(await h.textOf(p, '#okx-account-status'), '폐기 실패: 키 등록/폐기 오류: 키체인 삭제 실패: locked (오류 ID err-0001)');
    assert.equal(await p.isVisible('#okx-account'), true, 'the key is still there');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('run history: the latest runs, a run opened to its orders, and the export', onFake, async () => {
  ready();
  const hash = 'sha256:' + '3f'.repeat(32);
  fake().state.runs = [
    {
      id: 3,
      trigger: 'manual',
      started_at: '2026-07-01T00:05:00Z',
      finished_at: '2026-07-01T00:05:09Z',
      artifact_hash: hash,
      effective_from: '2026-07-01',
      outcome: 'executed',
      detail: '리밸런싱 주문이 체결 확인까지 완료되었습니다.',
      orders: [
        { side: 'sell', symbol: 'MSFT', inst_id: 'XMSFT-USDT', client_order_id: 'qz3f3f01', quantity: '1.5', filled_quantity: '1.5', average_price: '420.1', fee: '-0.630150', fee_currency: 'USDT', state: 'filled' },
        { side: 'buy', symbol: 'AAPL', inst_id: 'XAAPL-USDT', client_order_id: 'qz3f3f02', quantity: '2.25', filled_quantity: '2.25', average_price: '228.4', fee: '-0.00225', fee_currency: 'XAAPL', state: 'filled' },
        { side: 'buy', symbol: 'NVDA', inst_id: 'XNVDA-USDT', client_order_id: 'qz3f3f03', quantity: '3', filled_quantity: '1', average_price: '134.2', fee: '-0.069850', fee_currency: 'USDT', state: 'partially_filled' },
      ],
    },
    { id: 2, trigger: 'auto', started_at: '2026-06-30T12:00:00Z', finished_at: null, artifact_hash: null, effective_from: null, outcome: 'interrupted', detail: '실행 도중 프로그램이 종료되어 결과를 기록하지 못했습니다', orders: [] },
    { id: 1, trigger: 'cli', started_at: '2026-06-29T12:00:00Z', finished_at: '2026-06-29T12:00:01Z', artifact_hash: null, effective_from: null, outcome: 'idle', detail: null, orders: [] },
  ];
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    await p.waitForFunction(() => document.querySelectorAll('#history-body tr.history-run').length === 3);
    const rows = await p.$$eval('#history-body tr.history-run', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows.map((r) => r.slice(1)), [
      ['수동', '체결 완료', '3f3f3f3f', '3', '0.7 USDT · 0.00225 XAAPL'],
      ['자동', '중단됨(프로그램 종료)', '—', '0', '—'],
      ['명령줄', '새 시그널 없음', '—', '0', '—'],
    ]);
    assert.deepEqual(fake().callsOf('get_run_history')[0].args, { limit: 20 });

    await p.click('#history-body tr[data-run-id="3"]');
    await p.waitForFunction(() => document.querySelectorAll('.history-orders tbody tr').length === 3);
    const orders = await p.$$eval('.history-orders tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(orders, [
      ['매도', 'MSFT', '1.5', '1.5', '420.1', '0.63015 USDT', '체결'],
      ['매수', 'AAPL', '2.25', '2.25', '228.4', '0.00225 XAAPL', '체결'],
      ['매수', 'NVDA', '3', '1', '134.2', '0.06985 USDT', '부분 체결'],
    ]);
    assert.equal(await p.getAttribute('#history-body tr[data-run-id="3"]', 'aria-expanded'), 'true');

    await p.click('#history-export');
    await waitText(p, '#history-export-status', (t) => t.startsWith('저장했습니다'));
    assert.equal(await h.textOf(p, '#history-export-status'), '저장했습니다: /home/user/Downloads/kelvro-runs-20260701-000001.csv');
    const shot = await h.screenshot(target, p, 'ops-run-history');
    assert.ok(shot.variance > 50);

    // The keyboard closes it again.
    await p.focus('#history-body tr[data-run-id="3"]');
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => document.querySelectorAll('.history-orders').length === 0);

    // An export the application refuses says why.
    fake().overrides.export_run_history = () => {
      throw '저장소 오류: 실행 기록 내보내기 실패: 다운로드 폴더를 찾을 수 없습니다';
    };
    await p.click('#history-export');
    await waitText(p, '#history-export-status', (t) => t.startsWith('내보내지 못했습니다'));
    assert.ok((await h.textOf(p, '#history-export-status')).includes('다운로드 폴더를 찾을 수 없습니다'));
    assert.equal(await p.$eval('#history-export-status', (e) => e.classList.contains('error')), true);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('run history: empty at first, and a run that ends later appears without reloading', onFake, async () => {
  ready();
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    await waitText(p, '#history-body', (t) => t.startsWith('아직 기록된 실행이 없습니다'));
    // A scheduled run ends: the state poll brings its line, and the card follows.
    fake().state.runs.unshift({ id: 1, trigger: 'auto', started_at: '2026-07-01T00:05:00Z', finished_at: '2026-07-01T00:05:01Z', artifact_hash: null, effective_from: null, outcome: 'idle', detail: null, orders: [] });
    fake().state.lastCycle = { at: '2026-07-01T00:05:01+00:00', trigger: 'auto', outcome: 'idle', detail: null };
    await p.waitForFunction(() => document.querySelectorAll('#history-body tr.history-run').length === 1, null, { timeout: 10000 });
    assert.equal(await h.textOf(p, '#history-body tr.history-run td:nth-child(3)'), '새 시그널 없음');
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});
