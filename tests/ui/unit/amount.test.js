'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadInline } = require('../support/load-ui.js');

const ui = loadInline();
const plain = (x) => JSON.parse(JSON.stringify(x));
const REFUSED = { error: '자릿수 구분 기호는 세 자리마다 넣으세요(예: 1,000 또는 1,000.5). 소수점은 마침표(.)로 씁니다.' };

test('budget field: digit-group separators are removed before the amount is sent', () => {
  const cases = [
    ['1,000', { text: '1000' }],
    ['1,000.5', { text: '1000.5' }],
    [' 1 000 ', { text: '1000' }],
    ['1\u00a0000', { text: '1000' }],
    ['1\u202f000', { text: '1000' }],
    ['12,345,678.90', { text: '12345678.90' }],
    ['1 234 567', { text: '1234567' }],
    ['\u00a01,000\u00a0', { text: '1000' }],
    ['1000', { text: '1000' }],
    ['1000.50', { text: '1000.50' }],
    ['0.5', { text: '0.5' }],
    // The sign stays: the app refuses what is not above zero, in its own words.
    ['-1,000', { text: '-1000' }],
    ['-5', { text: '-5' }],
    // Empty: no cap.
    ['', { text: null }],
    ['   ', { text: null }],
    [null, { text: null }],
    // A separator that does not sit between whole thousands is a decimal
    // comma or a slip: refused, never read as a hundred or fifteen.
    ['1,00', REFUSED],
    ['1,5', REFUSED],
    ['1,0000', REFUSED],
    ['1000,000', REFUSED],
    ['1,000,00', REFUSED],
    ['1,000 000', REFUSED],
    ['1  000', REFUSED],
    ['1,000,5', REFUSED],
    // Not a grouped number at all: as typed, for the app's own check.
    ['abc', { text: 'abc' }],
    ['1,000.5,0', { text: '1,000.5,0' }],
    ['1.000,5', { text: '1.000,5' }],
    [',1000', { text: ',1000' }],
    ['1e3', { text: '1e3' }],
  ];
  for (const [raw, want] of cases) {
    assert.deepEqual(plain(ui.budgetInput(raw)), want, JSON.stringify(raw));
  }
});

test('a saved amount is shown with its whole part grouped and its digits as saved', () => {
  const cases = [
    ['1000', '1,000'],
    ['1000.5', '1,000.5'],
    ['1000.50', '1,000.50'],
    ['999', '999'],
    ['0.000001', '0.000001'],
    ['1234567.0001', '1,234,567.0001'],
    ['12345678901234567890.5', '12,345,678,901,234,567,890.5'],
    ['-2500', '-2,500'],
    ['abc', 'abc'],
    ['', ''],
  ];
  for (const [text, want] of cases) assert.equal(ui.groupedAmount(text), want, text);
  // What the field shows goes back unchanged when saved again.
  for (const [text] of cases.slice(0, 8)) {
    assert.equal(ui.budgetInput(ui.groupedAmount(text)).text, text, text);
  }
});

test('the institutions still to come are named on one line', () => {
  assert.equal(ui.plannedBrokersLine(ui.BROKERS), '추가 예정 · Binance · 토스증권 · 태국 브로커 · 싱가포르 브로커');
  assert.equal(ui.plannedBrokersLine(ui.BROKERS.filter((b) => b.available)), '');
  assert.equal(ui.plannedBrokersLine([]), '');
});
