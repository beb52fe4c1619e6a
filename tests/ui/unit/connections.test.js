'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { connections } = require('../support/load-ui.js');

const c = connections();
const plain = (x) => JSON.parse(JSON.stringify(x));

// The refusals as the page receives them: the shell's prefix, the exchange's
// HTTP answer, the error id the page adds.
function http401(code, msg) {
  return '키 등록/폐기 오류: 거래소 응답 HTTP 401: {"msg":"' + msg + '","code":"' + code + '"} (오류 ID 1a2b3c4d)';
}

test('a refused key gets one line on what to do, by the exchange code', () => {
  const cases = [
    ['invalid key', http401('50111', 'Invalid OK-ACCESS-KEY'), /^API Key가 맞지 않습니다 — .*다시 복사해/],
    ['key that does not exist', http401('50119', "API key doesn't exist"), /^OKX에 이 API Key가 없습니다 — .*가입 지역/],
    ['invalid signature: the secret', http401('50113', 'Invalid Sign'), /^Secret이 이 키의 것이 아닙니다 — /],
    ['wrong passphrase', http401('50105', 'Invalid OK-ACCESS-PASSPHRASE'), /^Passphrase가 틀렸습니다 — .*로그인 비밀번호가 아니라/],
    ['no permission', http401('50120', "This API key doesn't have permission to use this function"), /^이 키에는 거래 권한이 없습니다 — .*「거래\(Trade\)」/],
    ['an API envelope', '브로커 오류: 거래소 API 오류 code=50113: Invalid Sign', /^Secret이 이 키의 것이 아닙니다/],
    [
      'the app refuses a read-only key itself',
      '키 등록/폐기 오류: trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=read_only) (오류 ID 1a2b3c4d)',
      /^이 키에는 거래 권한이 없습니다 — /,
    ],
    [
      'the app refuses a withdrawal key itself',
      '키 등록/폐기 오류: 출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=read_only,withdraw,trade)',
      /^출금 권한이 켜진 키는 받지 않습니다 — .*출금 권한을 끈 새 키/,
    ],
  ];
  for (const [name, text, want] of cases) {
    assert.match(c.keyErrorAdvice(text, '글로벌 · 실거래', false), want, name);
  }
});

test('a key of another environment is told apart by the environment in use', () => {
  const text =
    '키 등록/폐기 오류: 이 키는 글로벌 모의투자 환경의 키가 아닙니다. 실거래 계정에서 만든 키로 보입니다 (거래소 code=50101) (오류 ID 1a2b3c4d)';
  assert.equal(
    c.keyErrorAdvice(text, '글로벌 · 모의투자', true),
    '지금은 「글로벌 · 모의투자」로 설정돼 있습니다 — OKX 모의투자 화면에서 만든 API 키를 넣거나, 위 「거래 환경」에서 모의투자를 끄세요.',
  );
  assert.equal(
    c.keyErrorAdvice(http401('50101', 'APIKey does not match current environment'), '유럽 EEA · 실거래', false),
    '지금은 「유럽 EEA · 실거래」로 설정돼 있습니다 — 모의투자용 키이거나 다른 지역 사이트에서 만든 키라면 위 「거래 환경」의 지역·모의투자를 키에 맞게 바꾸세요.',
  );
});

test('errors that are not about the key get no line', () => {
  const cases = [
    // The IP whitelist has its own hint on the same line.
    http401('50110', 'Your IP 127.0.0.1 is not included in your API key\'s IP whitelist.'),
    http401('50102', 'Timestamp request expired'),
    '키 등록/폐기 오류: HTTP 전송 오류: connection refused',
    '',
    null,
    undefined,
    // A five-digit number that is no code.
    '주문 금액 50111 USDT',
  ];
  for (const text of cases) assert.equal(c.keyErrorAdvice(text, '글로벌 · 실거래', false), '', String(text));
});

test('the exchange code is read from the JSON envelope or the code= form only', () => {
  const cases = [
    ['거래소 응답 HTTP 401: {"msg":"x","code":"50111"}', '50111'],
    ['거래소 응답 HTTP 401: {"code" : "50113","msg":"x"}', '50113'],
    ['(거래소 code=50101)', '50101'],
    ['code=501011', null],
    ['50111', null],
    ['', null],
  ];
  for (const [text, want] of cases) assert.equal(c.exchangeCode(text), want, text);
});

test('every code of the table has its own line', () => {
  const codes = Object.keys(c.KEY_ADVICE).sort();
  assert.deepEqual(codes, ['50105', '50111', '50113', '50119', '50120']);
  assert.equal(new Set(Object.values(c.KEY_ADVICE)).size, codes.length);
});

test('the OKX card: the connected account with a stored key, the form without one', () => {
  const stored = { okx_key_stored: true, okx_account_label: '4***5', okx_last_read_at: '2026-07-01T09:30:00+00:00' };
  const view = plain(c.accountView(stored, false, '글로벌 · 실거래', null));
  assert.equal(view.connected, true);
  assert.equal(view.form, false, 'the form waits behind 키 교체');
  assert.equal(view.account, 'OKX · 4***5');
  assert.equal(view.environment, '글로벌 · 실거래');
  assert.equal(view.perms, '거래 가능 · 출금 불가 — 등록할 때 OKX에서 되읽어 확인했습니다');
  assert.equal(view.read, '2026. 7. 1. 18시 30분 0초 (UTC+09:00)');
  assert.equal(view.replaceLabel, '키 교체');

  const replacing = plain(c.accountView(stored, true, '글로벌 · 실거래', ['read_only', 'trade']));
  assert.equal(replacing.form, true);
  assert.equal(replacing.replaceLabel, '교체 취소');
  assert.equal(replacing.perms, '거래 가능 · 출금 불가 — 등록할 때 OKX에서 되읽어 확인했습니다 (read_only, trade)');

  const unread = plain(c.accountView({ okx_key_stored: true, okx_account_label: null, okx_last_read_at: null }, false, 'x', null));
  assert.equal(unread.account, 'OKX · 계좌 번호는 첫 조회 후 표시됩니다');
  assert.equal(unread.read, '아직 조회하지 않았습니다 — 통합 자산에서 보유내역을 조회하면 표시됩니다.');

  // No key, not known yet, or an answer without the keys: the form as before.
  for (const s of [{ okx_key_stored: false }, { okx_key_stored: null }, {}, null, { okx_key_stored: 'true' }]) {
    assert.deepEqual(plain(c.accountView(s, false, 'x', null)), { connected: false, form: true }, JSON.stringify(s));
    assert.deepEqual(plain(c.accountView(s, true, 'x', null)), { connected: false, form: true }, JSON.stringify(s));
  }
});

test('the time of the last read is Seoul time; text that is no time is shown as it came', () => {
  assert.equal(c.readTimeText('2026-12-31T15:00:00.25+00:00'), '2027. 1. 1. 0시 0분 0초 (UTC+09:00)');
  assert.equal(c.readTimeText('2026-07-01T14:59:59+00:00'), '2026. 7. 1. 23시 59분 59초 (UTC+09:00)');
  assert.equal(c.readTimeText('어제'), '어제');
  assert.equal(c.readTimeText(''), '아직 조회하지 않았습니다 — 통합 자산에서 보유내역을 조회하면 표시됩니다.');
});
