'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { drift, loadInline } = require('../support/load-ui.js');

const d = drift();
const ui = loadInline();

test('decimal texts parse exactly; anything else is no decimal', () => {
  const cases = [
    ['0.25', { n: 25n, scale: 2 }],
    ['1', { n: 1n, scale: 0 }],
    ['-0.050', { n: -50n, scale: 3 }],
    [' 12.5 ', { n: 125n, scale: 1 }],
    ['123456789012345678901234.5678', { n: 1234567890123456789012345678n, scale: 4 }],
    ['1e3', null],
    ['.5', null],
    ['5.', null],
    ['', null],
    [null, null],
    [0.5, null],
  ];
  for (const [text, want] of cases) assert.deepEqual(d.parseDecimal(text), want, JSON.stringify(text));
});

test('rounding to the nearest integer takes halves away from zero', () => {
  const cases = [
    [5n, 10n, 1n],
    [4n, 10n, 0n],
    [15n, 10n, 2n],
    [-5n, 10n, -1n],
    [-4n, 10n, 0n],
    [-15n, 10n, -2n],
    [0n, 7n, 0n],
    [2n, 3n, 1n],
    [-2n, 3n, -1n],
  ];
  for (const [num, den, want] of cases) assert.equal(d.roundDiv(num, den), want, `${num}/${den}`);
});

test('a target weight reads as a percentage with one decimal', () => {
  const cases = [
    ['0.25', '25.0%'],
    ['0.2500', '25.0%'],
    ['1', '100.0%'],
    ['0', '0.0%'],
    ['0.3333', '33.3%'],
    ['0.12345', '12.3%'],
    ['0.00049', '0.0%'],
    ['0.0005', '0.1%'],
    ['0.1235', '12.4%'],
    ['abc', null],
  ];
  for (const [text, want] of cases) assert.equal(d.weightPercentText(text), want, text);
});

test('drift is value over total minus the target, in points, rounded once', () => {
  const dec = d.parseDecimal;
  const cases = [
    // value, total, weight → drift text
    ['300', '1000', '0.25', '+5.0%p'],
    ['200', '1000', '0.25', '-5.0%p'],
    ['250.00', '1000', '0.25', '0.0%p'],
    ['1', '3', '0.3333', '0.0%p'], // 33.333…% − 33.33% = +0.003 pp
    ['2', '3', '0.5', '+16.7%p'], // 66.666…% − 50%
    ['1', '3', '0.5', '-16.7%p'],
    // Exactly half a tenth: away from zero on both sides, where a float
    // sum such as 0.1 + 0.2 would land on either side.
    ['0.3', '1', '0.2995', '+0.1%p'],
    ['0.2995', '1', '0.3', '-0.1%p'],
    ['12.34', '12.34', '1', '0.0%p'],
    ['0.10', '1000000.00', '0', '0.0%p'], // a residue too small to show
    ['400', '1000', '0', '+40.0%p'],
  ];
  for (const [value, total, weight, want] of cases) {
    const tenths = d.driftTenths(dec(value), dec(total), dec(weight));
    assert.equal(d.driftText(tenths), want, `${value}/${total} vs ${weight}`);
  }
  assert.equal(d.driftTenths(dec('1'), dec('0'), dec('0.5')), null, 'no total, no drift');
  assert.equal(d.driftTenths(null, dec('10'), dec('0.5')), null, 'no value, no drift');
  assert.equal(d.driftText(null), null);
});

test('rows: the drift denominator is the sum of the known values; cash and unnamed rows have none', () => {
  const rows = d.annotate([
    { symbol: 'AAPL', kind: 'stock', valueText: '300.00', target: '0.25' },
    { symbol: 'MSFT', kind: 'stock', valueText: '200', target: '0.5' },
    { symbol: 'OLD', kind: 'stock', valueText: '0.10', target: '0' },
    { symbol: 'TSLA', kind: 'stock', valueText: null, target: '0.25' },
    { symbol: 'KO', kind: 'stock', valueText: '99.90', target: null },
    { symbol: 'USDT', kind: 'cash', valueText: '400', target: '0.3' },
  ]);
  // Priced total: 300 + 200 + 0.10 + 99.90 + 400 = 1000.
  const seen = rows.map((r) => [r.symbol, r.targetText, r.driftText]);
  assert.deepEqual(seen, [
    ['AAPL', '25.0%', '+5.0%p'],
    ['MSFT', '50.0%', '-30.0%p'],
    ['OLD', '0.0%', '0.0%p'],
    ['TSLA', '25.0%', null],
    ['KO', null, null],
    ['USDT', null, null],
  ]);
  assert.deepEqual(d.annotate(null), []);
  // The input rows stay as they were.
  const input = [{ symbol: 'A', kind: 'stock', valueText: '1', target: '1' }];
  d.annotate(input);
  assert.deepEqual(Object.keys(input[0]), ['symbol', 'kind', 'valueText', 'target']);
});

test('unheld targets are rows held at zero; malformed entries are left out', () => {
  const rows = d.unheldRows({
    unheld_targets: [
      { symbol: 'NVDA', target_weight: '0.125' },
      { symbol: 'BAD', target_weight: 'x' },
      null,
      { target_weight: '0.1' },
    ],
  });
  assert.deepEqual(
    rows.map((r) => [r.symbol, r.targetText, r.driftText]),
    [['NVDA', '12.5%', '-12.5%p']],
  );
  assert.deepEqual(d.unheldRows({}), []);
  assert.deepEqual(d.unheldRows(null), []);
});

test('the largest drift is the farthest row either way, the first on a tie', () => {
  const rows = d
    .annotate([
      { symbol: 'AAPL', kind: 'stock', valueText: '300', target: '0.25' }, // +5.0
      { symbol: 'MSFT', kind: 'stock', valueText: '450', target: '0.5' }, // −5.0
      { symbol: 'USDT', kind: 'cash', valueText: '250', target: null },
    ])
    .concat(d.unheldRows({ unheld_targets: [{ symbol: 'NVDA', target_weight: '0.04' }] }));
  assert.equal(d.largestDrift(rows).symbol, 'AAPL');
  assert.equal(d.driftLine(rows), 'AAPL +5.0%p (목표 25.0%)');
  const far = rows.concat(d.unheldRows({ unheld_targets: [{ symbol: 'KO', target_weight: '0.2' }] }));
  assert.equal(d.driftLine(far), 'KO -20.0%p (목표 20.0%)');
  assert.equal(d.driftLine([]), '목표 비중이 아직 없습니다 — 첫 리밸런싱 후 표시됩니다.');
  const even = d.annotate([{ symbol: 'A', kind: 'stock', valueText: '5', target: '1' }]);
  assert.equal(d.driftLine(even), '모든 종목이 목표 비중에서 0.05%p 안에 있습니다.');
});

const READY = {
  status: 'ready',
  artifact_hash: 'sha256:' + 'a'.repeat(64),
  effective_from: '2026-10-01',
  equity: '4000.00',
  orders: [
    { side: 'buy', symbol: 'NVDA', inst_id: 'XNVDA-USDT', quantity: '2', price: '130.5', usdt: '261.00' },
    { side: 'sell', symbol: 'AAPL', inst_id: 'XAAPL-USDT', quantity: '1.5', price: '228.1', usdt: '342.15' },
  ],
  skipped: [{ symbol: 'KO', reason: '최소 주문 수량 미만' }],
  weights: [],
  message: null,
};

test('a ready preview shows the signal, sells before buys, and the review button', () => {
  const v = d.signalView(READY, null, '2026-10-01', '2026-10-02');
  assert.equal(v.ready, true);
  assert.equal(v.badge, '새 시그널 도착');
  assert.equal(v.title, '2026-10-01 적용 시그널을 실행할 수 있습니다.');
  assert.equal(v.summary, '매도 1건 · 매수 1건 · 제외 1종목');
  assert.deepEqual(v.orders, ['매도 AAPL 1.5 · 약 342.15 USDT', '매수 NVDA 2 · 약 261.00 USDT']);
  assert.match(v.note, /매도 대금이 현재 매수 호가로 들어온다고 보고/);

  const many = Object.assign({}, READY, {
    orders: Array.from({ length: 9 }, (_, i) => ({ side: 'buy', symbol: 'S' + i, quantity: '1', usdt: '1' })),
  });
  const lines = d.signalView(many, null, null, '2026-10-02').orders;
  assert.equal(lines.length, 7);
  assert.equal(lines[6], '외 3건');
});

test('without a ready preview the card names the next quarter and why nothing runs', () => {
  const cases = [
    ['idle, before the date', { status: 'idle', message: null }, null, '2026-10-01', '2026-08-15',
      '다음 분기 시그널은 2026-10-01부터 적용됩니다.', '지금 실행할 새 시그널이 없습니다.'],
    ['idle, the date has come', { status: 'idle', message: null }, null, '2026-10-01', '2026-10-01',
      '다음 분기 시그널(2026-10-01부터 적용)이 발행되기를 기다리고 있습니다.', '지금 실행할 새 시그널이 없습니다.'],
    ['already executed', { status: 'already_executed', message: null }, null, '2026-10-01', '2026-08-15',
      '다음 분기 시그널은 2026-10-01부터 적용됩니다.', '최신 시그널은 이미 실행했습니다.'],
    ['blocked says why', { status: 'blocked', message: '미확인 실행이 있어 멈춰 두었습니다.' }, null, '2026-10-01', '2026-08-15',
      '다음 분기 시그널은 2026-10-01부터 적용됩니다.', '미확인 실행이 있어 멈춰 두었습니다.'],
    ['no executed run yet', { status: 'idle', message: null }, null, null, '2026-08-15',
      '첫 시그널이 발행되면 여기에 표시됩니다.', '지금 실행할 새 시그널이 없습니다.'],
    ['the preview failed', null, '시그널 서버 연결 실패', '2026-10-01', '2026-08-15',
      '다음 분기 시그널은 2026-10-01부터 적용됩니다.', '다음 리밸런싱을 미리 보지 못했습니다: 시그널 서버 연결 실패'],
    ['not asked yet', null, null, '2026-10-01', '2026-08-15',
      '다음 분기 시그널은 2026-10-01부터 적용됩니다.', '다음 리밸런싱을 확인하고 있습니다…'],
  ];
  for (const [name, preview, error, next, today, title, summary] of cases) {
    const v = d.signalView(preview, error, next, today);
    assert.equal(v.ready, false, name);
    assert.equal(v.badge, '대기 중', name);
    assert.equal(v.title, title, name);
    assert.equal(v.summary, summary, name);
    assert.deepEqual(v.orders, [], name);
  }
});

test('beside the automatic switch: from when the next quarter\'s signal can apply', () => {
  const cases = [
    ['before the date', { next_signal_from: '2026-10-01' }, '2026-08-15', '다음 분기 시그널은 2026-10-01부터 적용될 수 있습니다.'],
    ['the day before', { next_signal_from: '2027-01-01' }, '2026-12-31', '다음 분기 시그널은 2027-01-01부터 적용될 수 있습니다.'],
    ['on the date', { next_signal_from: '2026-10-01' }, '2026-10-01', '다음 분기 시그널(2026-10-01부터 적용)이 발행되기를 기다리고 있습니다.'],
    ['past the date', { next_signal_from: '2026-10-01' }, '2026-11-20', '다음 분기 시그널(2026-10-01부터 적용)이 발행되기를 기다리고 있습니다.'],
    ['no executed run yet', { next_signal_from: null }, '2026-08-15', '아직 실행한 시그널이 없습니다. 첫 리밸런싱은 지금 적용 중인 최신 시그널로 합니다.'],
    ['an older app without the field', { positions: [] }, '2026-08-15', '아직 실행한 시그널이 없습니다. 첫 리밸런싱은 지금 적용 중인 최신 시그널로 합니다.'],
    ['not a date', { next_signal_from: '다음 분기' }, '2026-08-15', '아직 실행한 시그널이 없습니다. 첫 리밸런싱은 지금 적용 중인 최신 시그널로 합니다.'],
    ['no portfolio yet', null, '2026-08-15', '다음 분기 시그널의 적용 시작일은 OKX 보유내역을 불러오면 표시됩니다.'],
  ];
  for (const [name, portfolio, today, want] of cases) assert.equal(d.autoScheduleText(portfolio, today), want, name);
});

test('portfolio rows keep the exact value and target texts for the drift columns', () => {
  const rows = ui.portfolioRows({
    positions: [
      { symbol: 'AAPL', quantity: '1', value: '912.40', kind: 'stock', target_weight: '0.25' },
      { symbol: 'USDT', quantity: '10', value: '10', kind: 'cash', target_weight: null },
      { symbol: 'X', quantity: '1', value: null, kind: 'stock' },
    ],
  });
  assert.deepEqual(
    rows.map((r) => [r.valueText, r.target]),
    [
      ['912.40', '0.25'],
      ['10', null],
      [null, null],
    ],
  );
});

test('the tile tooltip adds the target and the drift when the tile has them', () => {
  const [row] = d.annotate([{ symbol: 'AAPL', kind: 'stock', value: 300, weight: 0.3, valueText: '300', target: '0.25' }]);
  // One row alone is 100 % of its total.
  assert.equal(ui.tileTooltip(row, 'USDT'), 'AAPL · 평가액 USDT 300.00 · 비중 30.0% · 목표 비중 25.0% · 차이 +75.0%p');
  assert.equal(
    ui.tileTooltip({ symbol: 'KO', value: 3, weight: 0.03, kind: 'stock' }, 'USDT'),
    'KO · 평가액 USDT 3.00 · 비중 3.0%',
  );
});

test('local date text pads month and day', () => {
  assert.equal(d.localDateText(new Date(2026, 0, 5, 12)), '2026-01-05');
  assert.equal(d.localDateText(new Date(2026, 11, 31, 23, 59)), '2026-12-31');
});
