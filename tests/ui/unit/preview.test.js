// The review dialog's text, worked out without a page.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('../support/load-ui.js');

const { reviewView, sumDecimals, percentText, BID_NOTE } = load.preview();

test('decimal texts add up exactly, whatever their scales', () => {
  const rows = [
    [['0.1', '0.2'], '0.3'],
    [['315.225', '61.2'], '376.425'],
    [['1.10', '2.90'], '4'],
    [['99999999999999999.99', '0.01'], '100000000000000000'],
    [[], '0'],
    [['-1.5', '0.5'], '-1'],
    [['1', 'abc'], null],
    [['1e3'], null],
  ];
  for (const [input, want] of rows) assert.equal(sumDecimals(input), want, JSON.stringify(input));
});

test('weights become percentages without rounding', () => {
  assert.equal(percentText('0.262889'), '26.2889%');
  assert.equal(percentText('0.5'), '50%');
  assert.equal(percentText('1'), '100%');
  assert.equal(percentText('x'), '—');
});

const ready = {
  status: 'ready',
  artifact_hash: 'sha256:' + 'ab'.repeat(32),
  effective_from: '2026-07-01',
  equity: '11247.5',
  orders: [
    { side: 'sell', symbol: 'MSFT', inst_id: 'XMSFT-USDT', quantity: '6.95', price: '250', usdt: '1737.5' },
    { side: 'sell', symbol: 'AAPL', inst_id: 'XAAPL-USDT', quantity: '50', price: '100', usdt: '5000' },
    { side: 'buy', symbol: 'TSLA', inst_id: 'XTSLA-USDT', quantity: '269.36', price: '25', usdt: '6734' },
  ],
  skipped: [{ symbol: 'PEP', reason: '잔량' }],
  weights: [],
  message: null,
};

test('a ready plan lists its sells and buys with their totals and the bid note', () => {
  const v = reviewView(ready);
  assert.equal(v.ready, true);
  assert.equal(v.headline, '이번 실행에서 보낼 주문: 매도 2건, 매수 1건');
  assert.equal(v.summary, '시그널 abababababab · 적용일 2026-07-01 · 기준 자산 11247.5 USDT');
  assert.deepEqual(v.sells.map((o) => o.symbol), ['MSFT', 'AAPL']);
  assert.deepEqual(v.buys.map((o) => o.symbol), ['TSLA']);
  assert.equal(v.sellTotal, '6737.5');
  assert.equal(v.buyTotal, '6734');
  assert.deepEqual(v.skipped, [{ symbol: 'PEP', reason: '잔량' }]);
  assert.equal(v.note, BID_NOTE);
  assert.equal(v.acceptLabel, '주문 실행');
});

test('every other status says why nothing would trade', () => {
  const base = { artifact_hash: null, effective_from: null, equity: null, orders: [], skipped: [], weights: [], message: null };
  const rows = [
    [{ status: 'ready' }, '새 시그널이 있지만 지금 보낼 주문은 없습니다. 실행하면 목표 비중을 기록합니다.', '주문 실행'],
    [{ status: 'already_executed' }, '이 시그널은 이미 실행했습니다 — 새로 보낼 주문이 없습니다.', '시그널 다시 확인'],
    [{ status: 'idle' }, '새 시그널이 없습니다 — 지금 보낼 주문이 없습니다.', '시그널 다시 확인'],
    [{ status: 'idle', effective_from: '2026-10-01' }, '다음 시그널은 2026-10-01부터 적용됩니다 — 지금 보낼 주문이 없습니다.', '시그널 다시 확인'],
    [{ status: 'blocked', message: '멈춤', skipped: [{ symbol: '', reason: '멈춤' }] }, '멈춤', '그래도 실행'],
    [{ status: 'broker_unavailable', message: '주문 준비 실패' }, '주문 준비 실패', '그래도 실행'],
    [{ status: 'odd' }, '미리보기를 만들 수 없습니다 (odd).', '그래도 실행'],
  ];
  for (const [over, headline, label] of rows) {
    const v = reviewView(Object.assign({}, base, over));
    assert.equal(v.headline, headline, JSON.stringify(over));
    assert.equal(v.acceptLabel, label, JSON.stringify(over));
    assert.equal(v.note, '');
    assert.deepEqual(v.skipped, []);
  }
});

test('a malformed answer still gives a dialog', () => {
  for (const bad of [null, 'x', 7, { status: 'ready', orders: 'x', skipped: [null, 3] }, { orders: [null, { side: 'buy', usdt: 'x' }] }]) {
    const v = reviewView(bad);
    assert.equal(typeof v.headline, 'string');
    assert.ok(v.headline.length > 0);
  }
  assert.equal(reviewView({ status: 'ready', orders: [{ side: 'buy', symbol: 'A', usdt: 'nan' }] }).buyTotal, null);
});
