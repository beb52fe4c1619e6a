// Shared by every script of the page: the way to reach the native side, the
// wrapper that reports failed commands, and the global error hooks. Loaded
// first so the others find window.kelvroInvoke already in place.
'use strict';

(function () {
  // The text a user sees for any thrown value: an Error's message, otherwise
  // whatever the value prints as (the hosts may reject with a bare string).
  function errorText(err) {
    if (err && typeof err.message === 'string' && err.message !== '') return err.message;
    return String(err);
  }

  // The bridge token travels in the address fragment ("#token=…"), which the
  // browser never sends to a server.
  function parseFragmentToken(hash) {
    if (typeof hash !== 'string') return null;
    const body = hash.charAt(0) === '#' ? hash.slice(1) : hash;
    for (const pair of body.split('&')) {
      const eq = pair.indexOf('=');
      if (eq < 0) continue;
      if (pair.slice(0, eq) !== 'token') continue;
      let value = pair.slice(eq + 1);
      try {
        value = decodeURIComponent(value);
      } catch (_) {
        return null;
      }
      return value === '' ? null : value;
    }
    return null;
  }

  function httpRefusalText(status) {
    switch (status) {
      case 401:
        return '앱 연결 인증 실패(HTTP 401) — 주소의 접속 토큰이 없거나 맞지 않습니다. 앱이 알려 준 주소로 다시 여세요.';
      case 403:
        return '앱 연결 거부(HTTP 403) — 이 주소에서 온 요청은 받지 않습니다. 앱이 알려 준 주소로 다시 여세요.';
      case 405:
        return '앱 연결 오류(HTTP 405) — 허용되지 않은 요청 방식입니다.';
      case 413:
        return '앱 연결 오류(HTTP 413) — 보낸 내용이 너무 깁니다.';
      default:
        return '앱 연결 오류(HTTP ' + status + ')';
    }
  }

  // The headless bridge's invoke: POST /ipc/{command} with the bearer token;
  // HTTP 200 carries {"ok":true,"result":…} or {"ok":false,"error":"…"}, and
  // anything else is a refusal of the call itself.
  function makeFetchInvoke(token, fetchImpl) {
    return async function fetchInvoke(cmd, args) {
      if (!token) {
        throw new Error('앱 연결 정보가 없습니다 — 앱이 알려 준 주소(#token=…)로 여세요.');
      }
      let response;
      try {
        response = await fetchImpl('/ipc/' + encodeURIComponent(cmd), {
          method: 'POST',
          headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
          body: JSON.stringify(args == null ? {} : args),
          cache: 'no-store',
          credentials: 'omit',
        });
      } catch (err) {
        throw new Error('앱에 연결하지 못했습니다: ' + errorText(err));
      }
      if (response.status !== 200) throw new Error(httpRefusalText(response.status));
      let body;
      try {
        body = await response.json();
      } catch (_) {
        throw new Error('앱 응답을 읽지 못했습니다(JSON 형식 아님).');
      }
      if (body && body.ok === true) return body.result === undefined ? null : body.result;
      if (body && body.ok === false) {
        throw new Error(typeof body.error === 'string' ? body.error : String(body.error));
      }
      throw new Error('앱 응답 형식이 올바르지 않습니다.');
    };
  }

  // The reporting layer over a raw invoke. Kept apart from the page so it can
  // be exercised with a scripted invoke.
  function createReporting(rawInvoke) {
    function callRaw(cmd, args) {
      // A raw invoke that throws synchronously is treated like one that rejects.
      return new Promise(function (resolve) {
        resolve(rawInvoke(cmd, args));
      });
    }

    async function report(source, message) {
      try {
        const id = await callRaw('report_client_error', {
          source: String(source),
          message: String(message),
        });
        return typeof id === 'string' && id !== '' ? id : null;
      } catch (_) {
        return null;
      }
    }

    function reportAlarm(kind, message) {
      return report('alarm:' + kind, message);
    }

    async function invoke(cmd, args) {
      try {
        return await callRaw(cmd, args);
      } catch (err) {
        const text = errorText(err);
        // A failed report is never reported again, and the not-configured
        // answer is guidance for the user, not a fault.
        if (cmd === 'report_client_error' || text.indexOf('설정이 완료되지 않음') >= 0) throw err;
        const id = await report('invoke:' + cmd, text);
        const wrapped = new Error(id ? text + ' (오류 ID ' + id + ')' : text);
        wrapped.reported = true;
        throw wrapped;
      }
    }

    return { invoke: invoke, report: report, reportAlarm: reportAlarm };
  }

  // "… @explorer.js:12": the last path segment of the script, or "inline"
  // for the page's own script (whose file name is the page address).
  function errorLocation(filename, lineno, pageUrl) {
    let name = '';
    if (typeof filename === 'string' && filename !== '') {
      const bare = filename.split('#')[0].split('?')[0];
      const pageBare = typeof pageUrl === 'string' ? pageUrl.split('#')[0].split('?')[0] : '';
      if (bare !== pageBare) name = bare.slice(bare.lastIndexOf('/') + 1);
    }
    if (name === '') name = 'inline';
    const line = Number.isFinite(lineno) && lineno > 0 ? lineno : 0;
    return name + ':' + line;
  }

  function uncaughtErrorMessage(message, filename, lineno, pageUrl) {
    const text = typeof message === 'string' && message !== '' ? message : 'unknown error';
    return text + ' @' + errorLocation(filename, lineno, pageUrl);
  }

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = {
      errorText: errorText,
      parseFragmentToken: parseFragmentToken,
      makeFetchInvoke: makeFetchInvoke,
      createReporting: createReporting,
      errorLocation: errorLocation,
      uncaughtErrorMessage: uncaughtErrorMessage,
    };
  }
  if (typeof window === 'undefined') return;

  function pickRawInvoke() {
    const host = window.kelvroHost;
    if (host && typeof host.invoke === 'function') {
      return function (cmd, args) {
        return host.invoke(cmd, args == null ? {} : args);
      };
    }
    // Read the token once, then take it out of the address bar so it is not
    // left in screenshots, history entries or shared links.
    const token = parseFragmentToken(window.location.hash);
    if (token && window.history && typeof window.history.replaceState === 'function') {
      try {
        window.history.replaceState(null, '', window.location.pathname + window.location.search);
      } catch (_) {
        // Keeping the fragment is harmless; the token is already read.
      }
    }
    return makeFetchInvoke(token, window.fetch.bind(window));
  }

  const reporting = createReporting(pickRawInvoke());
  window.kelvroInvoke = reporting.invoke;
  window.kelvroReport = reporting.report;
  window.kelvroReportAlarm = reporting.reportAlarm;

  window.addEventListener('error', function (event) {
    const message = event.error && event.error.message ? event.error.message : event.message;
    reporting.report(
      'ui:error',
      uncaughtErrorMessage(message, event.filename, event.lineno, window.location.href),
    );
  });

  window.addEventListener('unhandledrejection', function (event) {
    const reason = event.reason;
    if (reason && reason.reported === true) return;
    reporting.report('ui:unhandledrejection', errorText(reason));
  });
})();
