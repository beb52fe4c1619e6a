'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const rep = require('../support/load-ui.js').report();

// A raw invoke answering from a table: a function is called, an Error or a
// string in `fail` is thrown. Every call is recorded.
function scripted(table) {
  const calls = [];
  const raw = async (cmd, args) => {
    calls.push({ cmd, args });
    const entry = table[cmd];
    if (entry && entry.fail !== undefined) throw entry.fail;
    if (typeof entry === 'function') return entry(args);
    return entry === undefined ? null : entry;
  };
  return { raw, calls };
}

test('a failing command is reported once and its message carries the id', async () => {
  const s = scripted({ get_portfolio: { fail: new Error('코어 오류: boom') }, report_client_error: 'err-0001' });
  const r = rep.createReporting(s.raw);
  await assert.rejects(r.invoke('get_portfolio', {}), (err) => {
    assert.equal(err.message, '코어 오류: boom (오류 ID err-0001)');
    assert.equal(err.reported, true);
    return true;
  });
  assert.deepEqual(s.calls, [
    { cmd: 'get_portfolio', args: {} },
    { cmd: 'report_client_error', args: { source: 'invoke:get_portfolio', message: '코어 오류: boom' } },
  ]);
});

test('error texts from strings, Errors and odd values', async () => {
  const cases = [
    ['plain string', 'x 실패', 'x 실패'],
    ['Error', new Error('y 실패'), 'y 실패'],
    ['Error without message', new Error(''), 'Error'],
    ['number', 42, '42'],
    ['null', null, 'null'],
  ];
  for (const [name, thrown, text] of cases) {
    const s = scripted({ cmd: { fail: thrown }, report_client_error: null });
    const r = rep.createReporting(s.raw);
    await assert.rejects(r.invoke('cmd', {}), (err) => err.message === text && err.reported === true, name);
    assert.equal(s.calls[1].args.message, text, name);
  }
});

test('not-configured errors and failed reports are rethrown unchanged and never reported', async () => {
  const notConfigured = new Error('설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다');
  const s = scripted({ get_portfolio: { fail: notConfigured }, report_client_error: { fail: 'down' } });
  const r = rep.createReporting(s.raw);
  await assert.rejects(r.invoke('get_portfolio', {}), (err) => err === notConfigured);
  await assert.rejects(r.invoke('report_client_error', { source: 'a', message: 'b' }), (err) => err === 'down');
  assert.deepEqual(
    s.calls.map((c) => c.cmd),
    ['get_portfolio', 'report_client_error'],
  );
});

test('a report that fails or returns no id leaves the text without an id', async () => {
  const answers = [{ fail: new Error('report down') }, null, '', 17, { id: 'x' }];
  for (const answer of answers) {
    const s = scripted({ run: { fail: 'run 실패' }, report_client_error: answer });
    const r = rep.createReporting(s.raw);
    await assert.rejects(r.invoke('run', {}), (err) => err.message === 'run 실패' && err.reported === true);
  }
});

test('kelvroReport converts its arguments to strings and never throws', async () => {
  const s = scripted({ report_client_error: 'id-9' });
  const r = rep.createReporting(s.raw);
  assert.equal(await r.report(12, { toString: () => 'obj' }), 'id-9');
  assert.deepEqual(s.calls[0].args, { source: '12', message: 'obj' });
  assert.equal(await r.reportAlarm('verify_mismatch', 'm'), 'id-9');
  assert.deepEqual(s.calls[1].args, { source: 'alarm:verify_mismatch', message: 'm' });
  const throwing = rep.createReporting(() => {
    throw new Error('sync throw');
  });
  assert.equal(await throwing.report('a', 'b'), null);
});

test('a raw invoke that throws synchronously is handled like a rejection', async () => {
  const calls = [];
  const r = rep.createReporting((cmd) => {
    calls.push(cmd);
    if (cmd === 'report_client_error') return 'id-1';
    throw new Error('sync');
  });
  await assert.rejects(r.invoke('x', {}), (err) => err.message === 'sync (오류 ID id-1)');
  assert.deepEqual(calls, ['x', 'report_client_error']);
});

test('the fragment token', () => {
  const cases = [
    ['#token=abc123', 'abc123'],
    ['token=abc', 'abc'],
    ['#x=1&token=a%20b', 'a b'],
    ['#token=', null],
    ['#tokens=abc', null],
    ['', null],
    ['#token=%E0%A4%A', null],
    [undefined, null],
  ];
  for (const [hash, want] of cases) assert.equal(rep.parseFragmentToken(hash), want, String(hash));
});

test('fetch invoke: request shape, answers and refusals', async () => {
  const seen = [];
  function fetchReturning(status, body) {
    return async (url, init) => {
      seen.push({ url, init });
      return {
        status,
        json: async () => {
          if (body instanceof Error) throw body;
          return body;
        },
      };
    };
  }
  const ok = rep.makeFetchInvoke('tok', fetchReturning(200, { ok: true, result: { a: 1 } }));
  assert.deepEqual(await ok('get_app_state', { x: 1 }), { a: 1 });
  assert.equal(seen[0].url, '/ipc/get_app_state');
  assert.equal(seen[0].init.method, 'POST');
  assert.equal(seen[0].init.headers.Authorization, 'Bearer tok');
  assert.equal(seen[0].init.body, '{"x":1}');
  await ok('discard_api_key');
  assert.equal(seen[1].init.body, '{}');

  const cases = [
    ['error answer', 200, { ok: false, error: '코어 오류: x' }, '코어 오류: x'],
    ['no ok flag', 200, { result: 1 }, '앱 응답 형식이 올바르지 않습니다.'],
    ['not JSON', 200, new SyntaxError('bad'), '앱 응답을 읽지 못했습니다(JSON 형식 아님).'],
    ['401', 401, null, /^앱 연결 인증 실패\(HTTP 401\)/],
    ['403', 403, null, /^앱 연결 거부\(HTTP 403\)/],
    ['413', 413, null, /^앱 연결 오류\(HTTP 413\)/],
    ['405', 405, null, /^앱 연결 오류\(HTTP 405\)/],
    ['500', 500, null, '앱 연결 오류(HTTP 500)'],
  ];
  for (const [name, status, body, want] of cases) {
    const inv = rep.makeFetchInvoke('tok', fetchReturning(status, body));
    await assert.rejects(inv('c', {}), (err) => {
      if (want instanceof RegExp) assert.match(err.message, want, name);
      else assert.equal(err.message, want, name);
      return true;
    });
  }
  const unreachable = rep.makeFetchInvoke('tok', async () => {
    throw new TypeError('Failed to fetch');
  });
  await assert.rejects(unreachable('c', {}), /^Error: 앱에 연결하지 못했습니다: Failed to fetch$/);
  let fetched = false;
  const noToken = rep.makeFetchInvoke(null, async () => {
    fetched = true;
  });
  await assert.rejects(noToken('c', {}), /앱 연결 정보가 없습니다/);
  assert.equal(fetched, false);
});

test('uncaught error messages name the script file and line', () => {
  const page = 'http://127.0.0.1:5000/';
  const cases = [
    ['boom', 'http://127.0.0.1:5000/explorer.js', 12, 'boom @explorer.js:12'],
    ['boom', 'kelvro://app/report.js?v=1', 3, 'boom @report.js:3'],
    ['boom', page, 40, 'boom @inline:40'],
    ['boom', '', 0, 'boom @inline:0'],
    ['', undefined, undefined, 'unknown error @inline:0'],
    [undefined, 'http://127.0.0.1:5000/connections.js', NaN, 'unknown error @connections.js:0'],
  ];
  for (const [msg, file, line, want] of cases) {
    assert.equal(rep.uncaughtErrorMessage(msg, file, line, page), want);
  }
});
