'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadInline } = require('../support/load-ui.js');

const ui = loadInline();
const plain = (x) => JSON.parse(JSON.stringify(x));

test('formatEquity groups the integer digits and keeps the fraction as received', () => {
  const cases = [
    ['1234567.8900', 'USDT', 'USDT 1,234,567.8900'],
    ['0', 'USDT', 'USDT 0'],
    ['999', 'USDT', 'USDT 999'],
    ['1000', 'USD', 'USD 1,000'],
    ['-1234.5', 'USDT', 'USDT -1,234.5'],
    ['12345678901234567890.123456789012', 'USDT', 'USDT 12,345,678,901,234,567,890.123456789012'],
    ['1234', '', '—'],
    ['1234', null, '—'],
    ['1e5', 'USDT', '—'],
    ['1,234', 'USDT', '—'],
    [' 12', 'USDT', '—'],
    ['12.', 'USDT', '—'],
    ['.5', 'USDT', '—'],
    ['NaN', 'USDT', '—'],
    ['', 'USDT', '—'],
    [null, 'USDT', '—'],
    [1234, 'USDT', '—'],
  ];
  for (const [text, currency, want] of cases) {
    assert.equal(ui.formatEquity(text, currency), want, JSON.stringify([text, currency]));
  }
});

test('formatMoney: comma grouping, 0 or 2 fraction digits, dash for non-numbers', () => {
  const cases = [
    [1234567.891, 'USDT', 0, 'USDT 1,234,568'],
    [1234567.891, 'USDT', 2, 'USDT 1,234,567.89'],
    [0, 'USDT', 0, 'USDT 0'],
    [-42.5, 'USDT', 2, 'USDT -42.50'],
    [12, '', 0, '12'],
    [NaN, 'USDT', 0, '—'],
    [Infinity, 'USDT', 0, '—'],
    ['12', 'USDT', 0, '—'],
    [null, 'USDT', 0, '—'],
  ];
  for (const [value, currency, digits, want] of cases) {
    assert.equal(ui.formatMoney(value, currency, digits), want, JSON.stringify([value, currency, digits]));
  }
});

test('portfolio rows: values become numbers, anything unreadable becomes no value', () => {
  assert.equal(ui.portfolioRows({ total_equity: '1' }), null);
  assert.equal(ui.portfolioRows(null), null);
  assert.equal(ui.portfolioRows({ positions: 'AAPL' }), null);
  assert.deepEqual(
    plain(
      ui.portfolioRows({
        positions: [
          { symbol: 'AAPL', quantity: '1.50000000', value: '912.40', kind: 'stock' },
          { symbol: 'USDT', quantity: '10', value: '10', kind: 'cash' },
          { symbol: 'X', quantity: '1', value: null, kind: 'weird' },
          { symbol: 'Y', quantity: '1', value: 'abc', kind: 'stock' },
          { symbol: 'Z', quantity: '1', value: '1e400', kind: 'stock' },
          null,
        ],
      }),
    ),
    [
      { symbol: 'AAPL', quantity: '1.50000000', value: 912.4, kind: 'stock', valueText: '912.40', target: null },
      { symbol: 'USDT', quantity: '10', value: 10, kind: 'cash', valueText: '10', target: null },
      { symbol: 'X', quantity: '1', value: null, kind: 'stock', valueText: null, target: null },
      { symbol: 'Y', quantity: '1', value: null, kind: 'stock', valueText: 'abc', target: null },
      { symbol: 'Z', quantity: '1', value: null, kind: 'stock', valueText: '1e400', target: null },
    ],
  );
});

test('list weight uses the priced total of known values', () => {
  const rows = [
    { value: 300 },
    { value: 100 },
    { value: null },
  ];
  const total = ui.pricedTotal(rows);
  assert.equal(total, 400);
  assert.deepEqual(
    rows.map((r) => ui.positionWeight(r, total)),
    ['75.0%', '25.0%', '미제공'],
  );
  assert.equal(ui.positionWeight({ value: 5 }, 0), '미제공');
  assert.equal(ui.positionWeight({ value: 5 }, -3), '미제공');
});

test('outcome texts, unknown kinds shown as themselves', () => {
  assert.equal(ui.outcomeText('executed'), '리밸런싱을 실행하고 체결까지 확인했습니다.');
  assert.equal(ui.outcomeText('brand_new_kind'), 'brand_new_kind');
  assert.equal(ui.outcomeText('toString'), 'toString');
});

test('ipMismatchHint only for texts that carry 50110', () => {
  const hint =
    ' — OKX가 이 IP를 허용하지 않습니다. 위 공인 IP를 OKX API 키의 IP 화이트리스트에 추가한 뒤 다시 시도하세요.';
  assert.equal(ui.ipMismatchHint('거래소 API 오류 code=50110: Invalid IP'), hint);
  assert.equal(ui.ipMismatchHint('code=5011'), '');
  assert.equal(ui.ipMismatchHint(''), '');
});

test('run result block: lines, alarm line and error style', () => {
  const cases = [
    {
      name: 'executed with hash and detail',
      result: { outcome: 'executed', artifact_hash: 'sha256:ab', detail: '완료', alarm: null },
      text: '리밸런싱을 실행하고 체결까지 확인했습니다.\n아티팩트: sha256:ab\n완료',
      error: false,
    },
    {
      name: 'idle has just the outcome',
      result: { outcome: 'idle', artifact_hash: null, detail: null, alarm: null },
      text: '확인 완료 — 지금 실행할 새 시그널이 없습니다(다음 분기 경계 전이거나 아직 발행 전입니다).',
      error: false,
    },
    {
      name: 'broker_unavailable is an error without an alarm',
      result: { outcome: 'broker_unavailable', artifact_hash: null, detail: 'x', alarm: null },
      text: '주문 전 점검에서 멈췄습니다(주문은 나가지 않았습니다).\nx',
      error: true,
    },
    {
      name: 'an alarm adds its line with the whitelist hint',
      result: {
        outcome: 'executed',
        artifact_hash: null,
        detail: null,
        alarm: { kind: 'orders_rejected', message: 'code=50110' },
      },
      text:
        '리밸런싱을 실행하고 체결까지 확인했습니다.\n경보(orders_rejected): code=50110' +
        ' — OKX가 이 IP를 허용하지 않습니다. 위 공인 IP를 OKX API 키의 IP 화이트리스트에 추가한 뒤 다시 시도하세요.',
      error: true,
    },
    { name: 'not an object', result: null, text: '실행 결과 응답 형식이 올바르지 않습니다.', error: true },
    { name: 'no outcome', result: { detail: 'x' }, text: '실행 결과 응답 형식이 올바르지 않습니다.', error: true },
  ];
  for (const c of cases) {
    const v = plain(ui.runResultView(c.result));
    assert.equal(v.text, c.text, c.name);
    assert.equal(v.error, c.error, c.name);
  }
});

test('last cycle line', () => {
  assert.equal(ui.lastCycleText(null), '');
  const line = ui.lastCycleText({ at: '2026-07-01T00:05:00+00:00', trigger: 'auto', outcome: 'idle', detail: null });
  assert.match(line, /^마지막 확인: .+ · 자동 · 확인 완료 — /);
  const manual = ui.lastCycleText({ at: 'not a time', trigger: 'manual', outcome: 'error', detail: '코어 오류: x' });
  assert.equal(manual, '마지막 확인: not a time · 수동 · 오류가 발생했습니다. — 코어 오류: x');
});

test('state badge styles', () => {
  const cases = [
    ['idle', 'success'],
    ['done', 'success'],
    ['poll', 'warning'],
    ['execute', 'warning'],
    ['verify', 'warning'],
    ['running', 'warning'],
    ['unconfigured', 'neutral'],
    ['whatever', 'neutral'],
  ];
  for (const [state, want] of cases) assert.equal(ui.stateStyle(state), want, state);
});
