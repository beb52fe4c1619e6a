'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadInline, connections } = require('../support/load-ui.js');

const ui = loadInline();
const plain = (x) => JSON.parse(JSON.stringify(x));

function state(over) {
  return Object.assign(
    {
      configured: false,
      signedIn: false,
      accountConnected: false,
      accountQueryFailed: false,
      accountLoading: false,
      positionsCount: 0,
      strategyLabel: '밸런스드',
    },
    over,
  );
}

test('start page focus card: the first matching case wins', () => {
  const cases = [
    ['fresh install', {}, 'NEXT STEP · 01 / 03', '브라우저로 구독 인증', 'ops', 'begin-oauth', null],
    ['not signed in even while loading', { accountLoading: true }, 'NEXT STEP · 01 / 03', '브라우저로 구독 인증', 'ops', 'begin-oauth', null],
    ['signed in, loading', { signedIn: true, accountLoading: true }, 'CHECKING · 02 / 03', '상태 확인 중…', null, null, null],
    [
      'signed in, configured, query failed',
      { signedIn: true, configured: true, accountQueryFailed: true },
      'ACCOUNT · CHECK REQUIRED',
      '보유내역 다시 조회',
      'assets',
      'refresh-positions',
      'connections',
    ],
    [
      'signed in, not configured, query failed',
      { signedIn: true, accountQueryFailed: true },
      'NEXT STEP · 02 / 03',
      'OKX 계좌 연결하기',
      'connections',
      'connection-title',
      'strategy',
    ],
    [
      'connected but engine not configured',
      { signedIn: true, accountConnected: true },
      'NEXT STEP · 03 / 03',
      '전략 살펴보기',
      'strategy',
      'strategy-comparison-title',
      'ops',
    ],
  ];
  for (const [name, over, kicker, primary, page, focus, secondaryMode] of cases) {
    const v = plain(ui.homeView(state(over)));
    assert.equal(v.ready, false, name);
    assert.equal(v.focus.kicker, kicker, name);
    assert.equal(v.focus.primary, primary, name);
    assert.equal(v.focus.nextPage, page, name);
    assert.equal(v.focus.nextFocus, focus, name);
    assert.equal(v.focus.secondaryMode === undefined ? null : v.focus.secondaryMode, secondaryMode, name);
  }
  const loading = plain(ui.homeView(state({ signedIn: true, accountLoading: true })));
  assert.equal(loading.focus.primaryDisabled, true);
  assert.equal(loading.focus.secondary, null);
});

test('start page steps', () => {
  const cases = [
    [
      'fresh',
      {},
      ['is-current', '가입 및 구독 후 브라우저 인증을 진행하세요.', '현재 단계'],
      ['is-upcoming', '구독 인증 후 연결합니다.', '다음 단계'],
      'is-upcoming',
    ],
    [
      'signed in, loading',
      { signedIn: true, accountLoading: true },
      ['is-done', '브라우저 인증과 구독 자격을 확인했습니다.', '완료'],
      ['is-current', '계좌 연결 상태를 확인하고 있습니다.', '확인 중'],
      'is-upcoming',
    ],
    [
      'signed in, configured, failed',
      { signedIn: true, configured: true, accountQueryFailed: true },
      ['is-done', '브라우저 인증과 구독 자격을 확인했습니다.', '완료'],
      ['is-current', '보유내역 조회에 실패했습니다. 다시 확인하세요.', '확인 필요'],
      'is-upcoming',
    ],
    [
      'signed in only',
      { signedIn: true },
      ['is-done', '브라우저 인증과 구독 자격을 확인했습니다.', '완료'],
      ['is-current', '현재 OKX 1계좌 연결을 지원합니다.', '현재 단계'],
      'is-upcoming',
    ],
    [
      'connected with positions',
      { signedIn: true, accountConnected: true, positionsCount: 3 },
      ['is-done', '브라우저 인증과 구독 자격을 확인했습니다.', '완료'],
      ['is-done', '보유내역 3개를 조회했습니다.', '완료'],
      'is-current',
    ],
    [
      'connected without positions',
      { signedIn: true, accountConnected: true },
      ['is-done', '브라우저 인증과 구독 자격을 확인했습니다.', '완료'],
      ['is-done', '연결 확인 · 보유 자산이 없습니다.', '완료'],
      'is-current',
    ],
  ];
  for (const [name, over, signin, account, strategyState] of cases) {
    const v = plain(ui.homeView(state(over)));
    assert.deepEqual([v.steps.signin.state, v.steps.signin.text, v.steps.signin.badge], signin, name);
    assert.deepEqual([v.steps.account.state, v.steps.account.text, v.steps.account.badge], account, name);
    assert.equal(v.steps.strategy.state, strategyState, name);
    assert.equal(v.steps.strategy.text, '현재 운용: 밸런스드 · 전략 탐색에서 성과와 구성을 확인할 수 있습니다.');
  }
});

test('start page turns into the dashboard when configured, signed in and connected', () => {
  const v = plain(ui.homeView(state({ configured: true, signedIn: true, accountConnected: true, positionsCount: 2 })));
  assert.equal(v.ready, true);
  assert.equal(v.heading, '설정이 준비됐어요.');
  assert.deepEqual(v.badge, { text: '설정 완료', style: 'success' });
  assert.equal(v.dashAccountDetail, '보유내역 2개 조회 완료');
  const empty = plain(ui.homeView(state({ configured: true, signedIn: true, accountConnected: true })));
  assert.equal(empty.dashAccountDetail, '조회 성공 · 보유 자산 없음');
  const signed = plain(ui.homeView(state({ signedIn: true })));
  assert.deepEqual(signed.badge, { text: '계좌 연결 필요', style: 'neutral' });
  assert.deepEqual(plain(ui.homeView(state({}))).badge, { text: '시작 설정 필요', style: 'neutral' });
});

test('connections: detail texts of available and planned institutions', () => {
  const c = connections();
  const [okx, binance, toss] = ui.BROKERS;
  assert.deepEqual(plain(c.detailFor(okx)), {
    title: 'OKX 연결',
    desc: '현재 OKX 1계좌만 지원합니다. 새 키를 등록하면 기존 연결을 대체합니다. 키는 OS 키체인에 저장하며 출금 권한이 있는 키는 거부합니다.',
    form: true,
  });
  assert.deepEqual(plain(c.detailFor(toss)), {
    title: '토스증권 · 연동 준비 중',
    desc: '한국 · 증권 · 공식 연동 지원과 인증 방식 확인 후 제공됩니다.',
    form: false,
  });
  assert.deepEqual(plain(c.cardFor(binance)), { badge: '연동 준비 중', button: '준비 상태 보기' });
  assert.deepEqual(plain(c.cardFor(okx)), { badge: '연결 지원 · 1계좌', button: '연결 · 키 관리' });
  assert.deepEqual(
    plain(ui.BROKERS.map((b) => [b.id, b.available])),
    [
      ['okx', true],
      ['binance', false],
      ['toss', false],
      ['thailand', false],
      ['singapore', false],
    ],
  );
});
