// The run history card of the operations page: the latest runs with their
// time, who started them, how they ended, the artifact, the number of orders
// and the fees paid; a run opens to its order table, and the whole history
// can be saved as a CSV file in the download folder. Amounts stay the exact
// decimal texts the application sends; fee totals are added as decimals,
// never as binary floating point.
'use strict';

(function () {
  const TRIGGER_TEXT = { manual: '수동', auto: '자동', cli: '명령줄' };
  const OUTCOME_SHORT = {
    executed: '체결 완료',
    idle: '새 시그널 없음',
    already_executed: '이미 실행됨',
    reauth_required: '재인증 필요',
    artifact_invalid: '시그널 검증 실패',
    verify_mismatch: '체결 확인 불일치',
    source_unavailable: '시그널 서버 연결 실패',
    broker_unavailable: '주문 전 점검 실패',
    orders_not_submitted: '주문 전부 거부',
    recovery_required: '미확인 실행 대기',
    interrupted: '중단됨(프로그램 종료)',
    error: '오류',
  };
  const OUTCOME_STYLE = {
    executed: 'success',
    idle: 'neutral',
    already_executed: 'neutral',
    interrupted: 'warning',
    recovery_required: 'warning',
    source_unavailable: 'warning',
  };
  const SIDE_TEXT = { sell: '매도', buy: '매수' };
  const STATE_TEXT = {
    sent: '전송됨(응답 대기)',
    live: '미체결',
    partially_filled: '부분 체결',
    filled: '체결',
    canceled: '취소됨',
    mmp_canceled: '취소됨',
    rejected: '거부됨',
    unknown: '접수 여부 불확실',
    not_found: '거래소에 없음',
  };

  function own(map, key) {
    return Object.prototype.hasOwnProperty.call(map, key);
  }
  function triggerText(t) {
    return own(TRIGGER_TEXT, t) ? TRIGGER_TEXT[t] : String(t);
  }
  function outcomeShort(o) {
    if (o == null) return '진행 중';
    return own(OUTCOME_SHORT, o) ? OUTCOME_SHORT[o] : String(o);
  }
  function outcomeStyle(o) {
    if (o == null) return 'neutral';
    return own(OUTCOME_STYLE, o) ? OUTCOME_STYLE[o] : 'error';
  }
  function sideText(s) {
    return own(SIDE_TEXT, s) ? SIDE_TEXT[s] : String(s);
  }
  function stateText(s) {
    return own(STATE_TEXT, s) ? STATE_TEXT[s] : String(s);
  }

  // "sha256:0123…" -> "0123abcd" (the first eight digits), "—" when none.
  function shortHash(hash) {
    if (typeof hash !== 'string' || hash === '') return '—';
    const hex = hash.indexOf(':') >= 0 ? hash.slice(hash.indexOf(':') + 1) : hash;
    return hex.slice(0, 8);
  }

  // Local time to the minute, "2026-07-01 09:05": a column of them reads at a glance.
  function timeText(rfc3339) {
    if (typeof rfc3339 !== 'string') return '—';
    const at = new Date(rfc3339);
    if (Number.isNaN(at.getTime())) return rfc3339;
    const two = function (n) {
      return String(n).padStart(2, '0');
    };
    return (
      at.getFullYear() + '-' + two(at.getMonth() + 1) + '-' + two(at.getDate()) + ' ' + two(at.getHours()) + ':' + two(at.getMinutes())
    );
  }

  // An exact decimal text as a scaled integer: { units, scale }; null when
  // the text is not a plain decimal.
  function parseDecimal(text) {
    const m = /^(-?)(\d*)(?:\.(\d*))?$/.exec(String(text));
    if (!m || (m[2] === '' && (m[3] === undefined || m[3] === ''))) return null;
    const frac = m[3] || '';
    const digits = (m[2] || '0') + frac;
    const units = BigInt(digits) * (m[1] === '-' ? -1n : 1n);
    return { units: units, scale: frac.length };
  }
  function decimalText(d) {
    const neg = d.units < 0n;
    let s = (neg ? -d.units : d.units).toString();
    if (d.scale > 0) {
      s = s.padStart(d.scale + 1, '0');
      s = s.slice(0, s.length - d.scale) + '.' + s.slice(s.length - d.scale);
      s = s.replace(/0+$/, '').replace(/\.$/, '');
    }
    return (neg && s !== '0' ? '-' : '') + s;
  }
  function addDecimal(a, b) {
    const scale = Math.max(a.scale, b.scale);
    const up = function (d) {
      return d.units * 10n ** BigInt(scale - d.scale);
    };
    return { units: up(a) + up(b), scale: scale };
  }

  // The fees a run paid, per currency in the order first met: the exchange
  // reports a charge as a negative fee, so the amount paid is its opposite.
  // [] when no order reports a fee.
  function feeTotals(orders) {
    const totals = [];
    for (const o of Array.isArray(orders) ? orders : []) {
      if (o == null || o.fee == null || o.fee_currency == null) continue;
      const fee = parseDecimal(o.fee);
      if (fee === null) continue;
      const paid = { units: -fee.units, scale: fee.scale };
      const found = totals.find(function (t) {
        return t.currency === o.fee_currency;
      });
      if (found) found.amount = addDecimal(found.amount, paid);
      else totals.push({ currency: String(o.fee_currency), amount: paid });
    }
    return totals
      .filter(function (t) {
        return t.amount.units !== 0n;
      })
      .map(function (t) {
        return decimalText(t.amount) + ' ' + t.currency;
      });
  }

  function feeText(orders) {
    const totals = feeTotals(orders);
    return totals.length ? totals.join(' · ') : '—';
  }

  // One run as its table row shows it.
  function runRow(run) {
    const orders = Array.isArray(run.orders) ? run.orders : [];
    return {
      id: run.id,
      time: timeText(run.started_at),
      trigger: triggerText(run.trigger),
      outcome: outcomeShort(run.outcome),
      style: outcomeStyle(run.outcome),
      artifact: shortHash(run.artifact_hash),
      artifactFull: run.artifact_hash == null ? '' : String(run.artifact_hash),
      orders: String(orders.length),
      fees: feeText(orders),
      detail: run.detail == null ? '' : String(run.detail),
    };
  }

  // One order as its table row shows it.
  function orderRow(o) {
    const dash = function (v) {
      return v == null || v === '' ? '—' : String(v);
    };
    const fee = o.fee == null ? null : parseDecimal(o.fee);
    return {
      side: sideText(o.side),
      symbol: String(o.symbol),
      quantity: dash(o.quantity),
      filled: dash(o.filled_quantity),
      price: dash(o.average_price),
      fee:
        fee === null
          ? '—'
          : decimalText({ units: -fee.units, scale: fee.scale }) + (o.fee_currency ? ' ' + o.fee_currency : ''),
      state: stateText(o.state),
    };
  }

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = {
      shortHash: shortHash,
      feeTotals: feeTotals,
      runRow: runRow,
      orderRow: orderRow,
      timeText: timeText,
      triggerText: triggerText,
      outcomeShort: outcomeShort,
      stateText: stateText,
      parseDecimal: parseDecimal,
      decimalText: decimalText,
    };
  }
  if (typeof document === 'undefined') return;

  // ── The page ──

  const invoke =
    typeof window.kelvroInvoke === 'function'
      ? window.kelvroInvoke
      : function (cmd, args) {
          return window.kelvroHost.invoke(cmd, args);
        };

  function $(id) {
    return document.getElementById(id);
  }
  const body = $('history-body');
  const status = $('history-status');
  const exportButton = $('history-export');
  const exportStatus = $('history-export-status');
  if (!body || !exportButton) return;

  const opened = new Set();
  let loading = false;
  let again = false;

  function cell(tr, text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    tr.appendChild(td);
    return td;
  }

  function ordersTable(run) {
    const wrap = document.createElement('div');
    wrap.className = 'history-detail';
    if (run.detail != null && run.detail !== '') {
      const p = document.createElement('p');
      p.className = 'hint';
      p.textContent = String(run.detail);
      wrap.appendChild(p);
    }
    if (run.artifact_hash) {
      const p = document.createElement('p');
      p.className = 'hint mono';
      p.textContent = '아티팩트 ' + run.artifact_hash + (run.effective_from ? ' · 적용일 ' + run.effective_from : '');
      wrap.appendChild(p);
    }
    const orders = Array.isArray(run.orders) ? run.orders : [];
    if (orders.length === 0) {
      const p = document.createElement('p');
      p.className = 'hint';
      p.textContent = '이 실행은 주문을 내지 않았습니다.';
      wrap.appendChild(p);
      return wrap;
    }
    const scroll = document.createElement('div');
    scroll.className = 'table-wrap';
    const table = document.createElement('table');
    table.className = 'history-orders';
    const head = document.createElement('tr');
    ['구분', '종목', '요청 수량', '체결 수량', '평균 체결가', '수수료', '상태'].forEach(function (h, i) {
      const th = document.createElement('th');
      th.scope = 'col';
      th.textContent = h;
      if (i >= 2 && i <= 5) th.className = 'num';
      head.appendChild(th);
    });
    const thead = document.createElement('thead');
    thead.appendChild(head);
    table.appendChild(thead);
    const tbody = document.createElement('tbody');
    for (const o of orders) {
      const r = orderRow(o);
      const tr = document.createElement('tr');
      cell(tr, r.side);
      cell(tr, r.symbol, 'mono');
      cell(tr, r.quantity, 'num');
      cell(tr, r.filled, 'num');
      cell(tr, r.price, 'num');
      cell(tr, r.fee, 'num');
      cell(tr, r.state);
      tbody.appendChild(tr);
    }
    table.appendChild(tbody);
    scroll.appendChild(table);
    wrap.appendChild(scroll);
    return wrap;
  }

  function render(runs) {
    body.textContent = '';
    if (runs.length === 0) {
      const tr = document.createElement('tr');
      const td = cell(tr, '아직 기록된 실행이 없습니다. 실행하면 여기에 주문·체결·수수료가 남습니다.', 'empty');
      td.colSpan = 6;
      body.appendChild(tr);
      return;
    }
    for (const run of runs) {
      const r = runRow(run);
      const key = String(r.id);
      const tr = document.createElement('tr');
      tr.className = 'history-run';
      tr.tabIndex = 0;
      tr.dataset.runId = key;
      tr.setAttribute('aria-expanded', opened.has(key) ? 'true' : 'false');
      tr.title = '눌러서 주문 내역 ' + (opened.has(key) ? '닫기' : '보기');
      cell(tr, r.time);
      cell(tr, r.trigger);
      const outcomeCell = cell(tr, '');
      const badge = document.createElement('span');
      badge.className = 'badge ' + r.style;
      badge.textContent = r.outcome;
      outcomeCell.appendChild(badge);
      const art = cell(tr, r.artifact, 'mono');
      if (r.artifactFull) art.title = r.artifactFull;
      cell(tr, r.orders, 'num');
      cell(tr, r.fees, 'num');
      const toggle = function () {
        if (opened.has(key)) opened.delete(key);
        else opened.add(key);
        render(runs);
        const row = body.querySelector('tr[data-run-id="' + key + '"]');
        if (row) row.focus();
      };
      tr.addEventListener('click', toggle);
      tr.addEventListener('keydown', function (e) {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          toggle();
        }
      });
      body.appendChild(tr);
      if (opened.has(key)) {
        const detail = document.createElement('tr');
        detail.className = 'history-detail-row';
        const td = document.createElement('td');
        td.colSpan = 6;
        td.appendChild(ordersTable(run));
        detail.appendChild(td);
        body.appendChild(detail);
      }
    }
  }

  async function refresh() {
    if (loading) {
      again = true;
      return;
    }
    loading = true;
    try {
      const answer = await invoke('get_run_history', { limit: 20 });
      const runs = answer && Array.isArray(answer.runs) ? answer.runs : null;
      if (runs === null) throw new Error('실행 기록 응답 형식이 올바르지 않습니다.');
      render(runs);
      status.textContent = '';
    } catch (err) {
      status.textContent = '실행 기록을 불러오지 못했습니다: ' + (err && err.message ? err.message : String(err));
    }
    loading = false;
    if (again) {
      again = false;
      refresh();
    }
  }

  exportButton.addEventListener('click', async function () {
    exportButton.disabled = true;
    exportStatus.classList.remove('error');
    exportStatus.textContent = '내보내는 중…';
    try {
      const answer = await invoke('export_run_history', {});
      if (!answer || typeof answer.path !== 'string') throw new Error('내보내기 응답 형식이 올바르지 않습니다.');
      exportStatus.textContent = '저장했습니다: ' + answer.path;
    } catch (err) {
      exportStatus.classList.add('error');
      exportStatus.textContent = '내보내지 못했습니다: ' + (err && err.message ? err.message : String(err));
    }
    exportButton.disabled = false;
  });

  // A run's end shows in the result box (the page's run) or in the last
  // cycle line (a scheduled run): either change means a new record.
  const watch = function (id) {
    const el = $(id);
    if (!el || typeof MutationObserver === 'undefined') return;
    let last = el.textContent;
    new MutationObserver(function () {
      if (el.textContent === last || el.classList.contains('busy')) return;
      last = el.textContent;
      refresh();
    }).observe(el, { childList: true, characterData: true, subtree: true, attributes: true });
  };
  watch('run-result');
  watch('last-cycle');
  document.querySelectorAll('.nav button[data-page="ops"]').forEach(function (b) {
    b.addEventListener('click', refresh);
  });
  window.kelvroRefreshHistory = refresh;
  refresh();
})();
