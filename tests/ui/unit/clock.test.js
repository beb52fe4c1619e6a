'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const clock = require('../support/load-ui.js').clock();

const SYNC = ' — 시간 동기화를 켜 주세요. 그동안 Kelvro는 거래소 시각으로 보정해 계속 실행합니다.';

test('the warning names the difference and which way the computer is off', () => {
  const cases = [
    [null, null],
    [undefined, null],
    ['7200', null],
    [NaN, null],
    [0, null],
    [30, null],
    [-30, null],
    [31, '컴퓨터 시계가 거래소 시각보다 31초 늦습니다' + SYNC],
    [-45, '컴퓨터 시계가 거래소 시각보다 45초 빠릅니다' + SYNC],
    [300, '컴퓨터 시계가 거래소 시각보다 300초(약 5분) 늦습니다' + SYNC],
    [7200, '컴퓨터 시계가 거래소 시각보다 7200초(약 2시간) 늦습니다' + SYNC],
    [-7201, '컴퓨터 시계가 거래소 시각보다 7201초(약 2시간) 빠릅니다' + SYNC],
    [-5400, '컴퓨터 시계가 거래소 시각보다 5400초(약 1.5시간) 빠릅니다' + SYNC],
  ];
  for (const [offset, want] of cases) {
    assert.equal(clock.clockWarning(offset), want, String(offset));
  }
});

test('a state without the offset keeps the warning only while a run holds the engine', () => {
  assert.deepEqual(clock.clockView({ state: 'running', clock_offset_seconds: null }), { keep: true });
  assert.deepEqual(clock.clockView({ state: 'running' }), { keep: true });
  assert.deepEqual(clock.clockView('garbled'), { keep: true });
  assert.deepEqual(clock.clockView({ state: 'idle', clock_offset_seconds: null }), { keep: false, text: null });
  assert.deepEqual(clock.clockView({ state: 'running', clock_offset_seconds: -60 }), {
    keep: false,
    text: '컴퓨터 시계가 거래소 시각보다 60초(약 1분) 빠릅니다' + SYNC,
  });
});
