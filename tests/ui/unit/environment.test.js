'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { UI_DIR } = require('../support/load-ui.js');

const env = require(path.join(UI_DIR, 'environment.js'));

test('each region names its own key page; an unknown one reads as global', () => {
  assert.deepEqual(
    env.REGIONS.map((r) => [r.id, r.keyPage]),
    [
      ['global', 'https://www.okx.com/account/my-api'],
      ['eea', 'https://my.okx.com/account/my-api'],
      ['us', 'https://app.okx.com/account/my-api'],
    ],
  );
  assert.equal(env.regionOf('eea').id, 'eea');
  assert.equal(env.regionOf('asia').id, 'global');
  assert.equal(env.regionOf(undefined).id, 'global');
});

test('the environment as the page names it', () => {
  const cases = [
    ['global', false, '글로벌 · 실거래'],
    ['eea', true, '유럽 EEA · 모의투자'],
    ['us', false, '미국 · 실거래'],
    ['nowhere', true, '글로벌 · 모의투자'],
  ];
  for (const [region, demo, text] of cases) assert.equal(env.environmentText(region, demo), text);
  assert.match(env.environmentHint('us', true), /^미국 \(app\.okx\.com\)의 모의투자 계정으로 주문합니다\./);
  assert.match(env.environmentHint('global', false), /실제 계정으로 주문합니다/);
});

test('a state answer gives the environment; anything else is global and live', () => {
  const cases = [
    [{ okx_region: 'us', okx_demo_trading: true }, { region: 'us', demo: true }],
    [{ okx_region: 'eea', okx_demo_trading: false }, { region: 'eea', demo: false }],
    // An older application without the keys, or values of the wrong type.
    [{ configured: true }, { region: 'global', demo: false }],
    [{ okx_region: 7, okx_demo_trading: 'true' }, { region: 'global', demo: false }],
    [{ okx_region: 'mars', okx_demo_trading: true }, { region: 'global', demo: true }],
    [null, { region: 'global', demo: false }],
  ];
  for (const [state, want] of cases) assert.deepEqual(env.stateEnvironment(state), want);
});
