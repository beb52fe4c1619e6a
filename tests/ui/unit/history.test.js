'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const hist = require('../support/load-ui.js').history();

test('fee totals add exact decimals per currency, charged fees as paid amounts', () => {
  const cases = [
    { name: 'none', orders: [], want: [] },
    { name: 'not an array', orders: null, want: [] },
    {
      name: 'two currencies in the order first met',
      orders: [
        { fee: '-0.1', fee_currency: 'USDT' },
        { fee: '-0.00125', fee_currency: 'XAAPL' },
        { fee: '-0.2', fee_currency: 'USDT' },
      ],
      // 0.1 + 0.2 in binary floating point would be 0.30000000000000004.
      want: ['0.3 USDT', '0.00125 XAAPL'],
    },
    {
      name: 'scales align',
      orders: [
        { fee: '-1.5', fee_currency: 'USDT' },
        { fee: '-0.000000000000000001', fee_currency: 'USDT' },
      ],
      want: ['1.500000000000000001 USDT'],
    },
    { name: 'a rebate stays negative', orders: [{ fee: '0.02', fee_currency: 'USDT' }], want: ['-0.02 USDT'] },
    { name: 'zero fees show nothing', orders: [{ fee: '0', fee_currency: 'USDT' }], want: [] },
    {
      name: 'missing or unreadable fees are skipped',
      orders: [{ fee: null, fee_currency: 'USDT' }, { fee: 'abc', fee_currency: 'USDT' }, { fee: '-1', fee_currency: null }],
      want: [],
    },
  ];
  for (const c of cases) assert.deepEqual(hist.feeTotals(c.orders), c.want, c.name);
});

test('decimal texts round-trip without losing digits', () => {
  for (const [text, want] of [
    ['0', '0'],
    ['-0', '0'],
    ['12.3400', '12.34'],
    ['-0.0050', '-0.005'],
    ['.5', '0.5'],
    ['123456789012345678901234567890.123456789', '123456789012345678901234567890.123456789'],
  ]) {
    assert.equal(hist.decimalText(hist.parseDecimal(text)), want, text);
  }
  for (const bad of ['', '-', '.', '1e5', '1.2.3', 'NaN', ' 1']) assert.equal(hist.parseDecimal(bad), null, bad);
});

test('a run row names who started it, how it ended, the short hash and the fees', () => {
  const row = hist.runRow({
    id: 9,
    trigger: 'cli',
    started_at: 'not a time',
    artifact_hash: 'sha256:abcdef0123456789',
    outcome: 'interrupted',
    detail: null,
    orders: [{ fee: '-0.5', fee_currency: 'USDT' }],
  });
  assert.equal(row.trigger, '명령줄');
  assert.equal(row.outcome, '중단됨(프로그램 종료)');
  assert.equal(row.style, 'warning');
  assert.equal(row.artifact, 'abcdef01');
  assert.equal(row.artifactFull, 'sha256:abcdef0123456789');
  assert.equal(row.orders, '1');
  assert.equal(row.fees, '0.5 USDT');
  assert.equal(row.time, 'not a time');
  assert.equal(row.detail, '');

  assert.equal(hist.runRow({ id: 1, trigger: 'auto', outcome: null, orders: [] }).outcome, '진행 중');
  assert.equal(hist.runRow({ id: 1, trigger: 'x', outcome: 'new_kind', orders: [] }).outcome, 'new_kind');
  assert.equal(hist.runRow({ id: 1, trigger: 'x', outcome: 'verify_mismatch' }).style, 'error');
  assert.equal(hist.shortHash(null), '—');
});

test('an order row keeps the exchange figures and shows what is not known yet', () => {
  assert.deepEqual(
    hist.orderRow({ side: 'sell', symbol: 'MSFT', quantity: '1.5', filled_quantity: null, average_price: '', fee: null, fee_currency: null, state: 'sent' }),
    { side: '매도', symbol: 'MSFT', quantity: '1.5', filled: '—', price: '—', fee: '—', state: '전송됨(응답 대기)' },
  );
  assert.deepEqual(
    hist.orderRow({ side: 'buy', symbol: 'AAPL', quantity: '2', filled_quantity: '2', average_price: '228.40', fee: '-0.002', fee_currency: 'XAAPL', state: 'filled' }),
    { side: '매수', symbol: 'AAPL', quantity: '2', filled: '2', price: '228.40', fee: '0.002 XAAPL', state: '체결' },
  );
  assert.equal(hist.stateText('not_found'), '거래소에 없음');
  assert.equal(hist.stateText('something_new'), 'something_new');
});

test('times read as local year-month-day hour:minute', () => {
  const at = new Date(2026, 6, 1, 9, 5, 59);
  assert.equal(hist.timeText(at.toISOString()), '2026-07-01 09:05');
  assert.equal(hist.timeText('garbage'), 'garbage');
  assert.equal(hist.timeText(null), '—');
});
