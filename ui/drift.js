// Target against actual: the "목표 비중" and drift columns of the assets
// page, and the start page's rebalance card (total equity, the last run, the
// largest drift, and whether a new signal is waiting); and, beside the
// automatic-rebalancing switch, from when the next quarter's signal applies.
//
// Weights and drifts are computed on the decimal texts the app sends, as
// scaled integers (BigInt), never as binary floating point. Only the last
// step rounds, for display: to one decimal of a percent (or percentage
// point), half away from zero.
'use strict';

(function () {
  // ── Pure helpers (also loaded by the Node tests, which have no DOM) ──

  const PREVIEW_MAX_AGE_MS = 5 * 60 * 1000;
  const PREVIEW_SETTLE_MS = 1000;
  const MAX_ORDER_LINES = 6;

  // "12.50" → { n: 1250n, scale: 2 }; anything that is not plain decimal
  // text is null.
  function parseDecimal(text) {
    if (typeof text !== 'string') return null;
    const m = /^(-?)(\d+)(?:\.(\d+))?$/.exec(text.trim());
    if (!m) return null;
    const fraction = m[3] || '';
    const n = BigInt(m[2] + fraction);
    return { n: m[1] === '-' ? -n : n, scale: fraction.length };
  }

  function pow10(k) {
    return 10n ** BigInt(k);
  }

  // The integer nearest to num / den (den > 0), halves away from zero.
  function roundDiv(num, den) {
    const negative = num < 0n;
    const a = negative ? -num : num;
    const q = (a * 2n + den) / (den * 2n);
    return negative ? -q : q;
  }

  // Tenths as text: 123n → "12.3", -5n → "-0.5".
  function tenthsText(t) {
    const negative = t < 0n;
    const a = negative ? -t : t;
    return (negative ? '-' : '') + (a / 10n).toString() + '.' + (a % 10n).toString();
  }

  // A weight ("0.25") as a percentage with one decimal ("25.0%"); null when
  // the text is not a decimal.
  function weightPercentText(weightText) {
    const w = parseDecimal(weightText);
    if (!w) return null;
    return tenthsText(roundDiv(w.n * 1000n, pow10(w.scale))) + '%';
  }

  // The exact sum of the rows' value texts; null when no row has one.
  function pricedTotalDecimal(rows) {
    let sum = null;
    for (const row of rows) {
      const v = parseDecimal(row.valueText);
      if (!v) continue;
      if (sum === null) {
        sum = v;
        continue;
      }
      const scale = Math.max(sum.scale, v.scale);
      sum = { n: sum.n * pow10(scale - sum.scale) + v.n * pow10(scale - v.scale), scale: scale };
    }
    return sum;
  }

  // (value / total − weight) × 100 in tenths of a percentage point, rounded
  // once: value and total are decimals, weight a decimal weight. Null when
  // the total is not positive.
  function driftTenths(value, total, weight) {
    if (!value || !total || !weight || total.n <= 0n) return null;
    const scale = Math.max(value.scale, total.scale);
    const v = value.n * pow10(scale - value.scale);
    const t = total.n * pow10(scale - total.scale);
    // value/total − w/10^ws = (v·10^ws − w·t) / (t·10^ws)
    const num = (v * pow10(weight.scale) - weight.n * t) * 1000n;
    return roundDiv(num, t * pow10(weight.scale));
  }

  function driftText(tenths) {
    if (tenths === null || tenths === undefined) return null;
    return (tenths > 0n ? '+' : '') + tenthsText(tenths) + '%p';
  }

  // Copies of the rows with what the two columns show: `targetText` ("25.0%"
  // or null) and `driftText` ("+3.2%p" or null) with `driftTenths`. The
  // denominator is the same as the weight column's: the sum of the known
  // values of these rows.
  function annotate(rows) {
    const list = Array.isArray(rows) ? rows : [];
    const total = pricedTotalDecimal(list);
    return list.map(function (row) {
      const weight = row.kind === 'cash' ? null : parseDecimal(row.target);
      const tenths = weight ? driftTenths(parseDecimal(row.valueText), total, weight) : null;
      return Object.assign({}, row, {
        targetText: weight ? weightPercentText(row.target) : null,
        driftTenths: tenths,
        driftText: driftText(tenths),
      });
    });
  }

  // The unheld targets of a get_portfolio answer as rows of the list: held
  // at zero, so their whole target is the drift.
  function unheldRows(result) {
    if (!result || typeof result !== 'object' || !Array.isArray(result.unheld_targets)) return [];
    return result.unheld_targets
      .filter(function (t) {
        return t && typeof t === 'object' && typeof t.symbol === 'string' && parseDecimal(t.target_weight);
      })
      .map(function (t) {
        const w = parseDecimal(t.target_weight);
        const tenths = -roundDiv(w.n * 1000n, pow10(w.scale));
        return {
          symbol: t.symbol,
          target: t.target_weight,
          targetText: weightPercentText(t.target_weight),
          driftTenths: tenths,
          driftText: driftText(tenths),
        };
      });
  }

  function absTenths(t) {
    return t < 0n ? -t : t;
  }

  // The row farthest from its target (ties: the first), or null when no
  // row has a drift.
  function largestDrift(rows) {
    let best = null;
    for (const row of rows) {
      if (typeof row.driftTenths !== 'bigint') continue;
      if (best === null || absTenths(row.driftTenths) > absTenths(best.driftTenths)) best = row;
    }
    return best;
  }

  // "YYYY-MM-DD" in the local calendar of `now`.
  function localDateText(now) {
    return (
      now.getFullYear() + '-' + String(now.getMonth() + 1).padStart(2, '0') + '-' + String(now.getDate()).padStart(2, '0')
    );
  }

  function orderLine(order) {
    const side = order.side === 'sell' ? '매도' : '매수';
    return side + ' ' + String(order.symbol) + ' ' + String(order.quantity) + ' · 약 ' + String(order.usdt) + ' USDT';
  }

  // What the signal half of the card shows, from the preview answer (or the
  // failure text) and the first day the next quarter's signal can apply.
  function signalView(preview, previewError, nextSignalFrom, today) {
    if (preview && typeof preview === 'object' && preview.status === 'ready') {
      const orders = Array.isArray(preview.orders) ? preview.orders : [];
      const sells = orders.filter(function (o) {
        return o && o.side === 'sell';
      });
      const buys = orders.filter(function (o) {
        return o && o.side === 'buy';
      });
      const lines = sells.concat(buys).map(orderLine);
      const shown = lines.slice(0, MAX_ORDER_LINES);
      if (lines.length > shown.length) shown.push('외 ' + (lines.length - shown.length) + '건');
      const skipped = Array.isArray(preview.skipped) ? preview.skipped.length : 0;
      let summary = '매도 ' + sells.length + '건 · 매수 ' + buys.length + '건';
      if (skipped > 0) summary += ' · 제외 ' + skipped + '종목';
      return {
        ready: true,
        badge: '새 시그널 도착',
        title:
          preview.effective_from
            ? preview.effective_from + ' 적용 시그널을 실행할 수 있습니다.'
            : '실행할 수 있는 새 시그널이 있습니다.',
        summary: summary,
        orders: shown,
        note: '매수 수량은 매도 대금이 현재 매수 호가로 들어온다고 보고 계산한 추정입니다. 실행 전 확인 창에서 다시 보여 드립니다.',
      };
    }
    let title;
    if (typeof nextSignalFrom === 'string' && nextSignalFrom !== '') {
      title =
        nextSignalFrom > today
          ? '다음 분기 시그널은 ' + nextSignalFrom + '부터 적용됩니다.'
          : '다음 분기 시그널(' + nextSignalFrom + '부터 적용)이 발행되기를 기다리고 있습니다.';
    } else {
      title = '첫 시그널이 발행되면 여기에 표시됩니다.';
    }
    let detail = '';
    if (previewError) detail = '다음 리밸런싱을 미리 보지 못했습니다: ' + previewError;
    else if (preview && typeof preview === 'object') {
      if (preview.status === 'already_executed') detail = '최신 시그널은 이미 실행했습니다.';
      else if (preview.status === 'idle') detail = '지금 실행할 새 시그널이 없습니다.';
      else if (typeof preview.message === 'string' && preview.message !== '') detail = preview.message;
    } else {
      detail = '다음 리밸런싱을 확인하고 있습니다…';
    }
    return { ready: false, badge: '대기 중', title: title, summary: detail, orders: [], note: '' };
  }

  // The line beside the automatic-rebalancing switch: from which day the
  // next quarter's signal can apply. `portfolio` is the last get_portfolio
  // answer (null before one arrived); its next_signal_from is null until a
  // first run has been executed.
  function autoScheduleText(portfolio, today) {
    if (!portfolio || typeof portfolio !== 'object') {
      return '다음 분기 시그널의 적용 시작일은 OKX 보유내역을 불러오면 표시됩니다.';
    }
    const next = portfolio.next_signal_from;
    if (typeof next !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(next)) {
      return '아직 실행한 시그널이 없습니다. 첫 리밸런싱은 지금 적용 중인 최신 시그널로 합니다.';
    }
    return next > today
      ? '다음 분기 시그널은 ' + next + '부터 적용될 수 있습니다.'
      : '다음 분기 시그널(' + next + '부터 적용)이 발행되기를 기다리고 있습니다.';
  }

  // The drift line of the card.
  function driftLine(rows) {
    const best = largestDrift(rows);
    if (!best) return '목표 비중이 아직 없습니다 — 첫 리밸런싱 후 표시됩니다.';
    if (best.driftTenths === 0n) return '모든 종목이 목표 비중에서 0.05%p 안에 있습니다.';
    return best.symbol + ' ' + best.driftText + ' (목표 ' + best.targetText + ')';
  }

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = {
      PREVIEW_MAX_AGE_MS: PREVIEW_MAX_AGE_MS,
      parseDecimal: parseDecimal,
      roundDiv: roundDiv,
      weightPercentText: weightPercentText,
      pricedTotalDecimal: pricedTotalDecimal,
      driftTenths: driftTenths,
      driftText: driftText,
      annotate: annotate,
      unheldRows: unheldRows,
      largestDrift: largestDrift,
      localDateText: localDateText,
      signalView: signalView,
      autoScheduleText: autoScheduleText,
      driftLine: driftLine,
    };
  }
  if (typeof document === 'undefined') return;

  // ── The page ──

  window.kelvroDrift = { annotate: annotate, unheldRows: unheldRows };

  const invoke =
    typeof window.kelvroInvoke === 'function'
      ? window.kelvroInvoke
      : function (cmd, args) {
          return window.kelvroHost.invoke(cmd, args);
        };

  function $(id) {
    return document.getElementById(id);
  }
  function setText(id, text) {
    const el = $(id);
    if (el) el.textContent = text;
  }

  const card = {
    ready: false,
    portfolio: null, // the last successful get_portfolio answer
    lastCycle: null,
    preview: null,
    previewError: null,
    previewAt: 0,
    previewCycleAt: undefined,
    previewInFlight: false,
  };

  function portfolioRowsWithDrift() {
    const p = card.portfolio;
    if (!p || !Array.isArray(p.positions)) return [];
    const rows = p.positions
      .filter(function (x) {
        return x && typeof x === 'object';
      })
      .map(function (x) {
        return {
          symbol: String(x.symbol),
          kind: x.kind === 'cash' ? 'cash' : 'stock',
          valueText: typeof x.value === 'string' ? x.value : null,
          target: typeof x.target_weight === 'string' ? x.target_weight : null,
        };
      });
    return annotate(rows).concat(unheldRows(p));
  }

  function lastRunText(cycle) {
    if (!cycle || typeof cycle !== 'object') return '아직 실행 기록이 없습니다.';
    const at = new Date(cycle.at);
    const when = Number.isNaN(at.getTime()) ? String(cycle.at) : at.toLocaleString('ko-KR', { hour12: false });
    const outcome = typeof window.kelvroOutcomeText === 'function' ? window.kelvroOutcomeText(cycle.outcome) : String(cycle.outcome);
    return when + ' · ' + (cycle.trigger === 'auto' ? '자동' : '수동') + ' · ' + outcome;
  }

  // Rendered on every poll: the text is only written when it changes.
  function renderAutoSchedule() {
    const el = $('auto-next');
    const text = autoScheduleText(card.portfolio, localDateText(new Date()));
    if (el && el.textContent !== text) el.textContent = text;
  }

  function render() {
    renderAutoSchedule();
    const el = $('dash-drift');
    if (!el) return;
    const p = card.portfolio;
    const equity =
      p && typeof p.total_equity === 'string' && typeof window.kelvroFormatEquity === 'function'
        ? window.kelvroFormatEquity(p.total_equity, typeof p.currency === 'string' ? p.currency : '')
        : '—';
    setText('dash-drift-equity', equity);
    setText('dash-drift-last', lastRunText(card.lastCycle));
    setText('dash-drift-largest', p ? driftLine(portfolioRowsWithDrift()) : '보유내역을 불러오면 표시됩니다.');
    const view = signalView(
      card.preview,
      card.previewError,
      p && typeof p.next_signal_from === 'string' ? p.next_signal_from : null,
      localDateText(new Date()),
    );
    const badge = $('dash-drift-badge');
    badge.textContent = view.badge;
    badge.classList.toggle('warning', view.ready);
    badge.classList.toggle('neutral', !view.ready);
    el.classList.toggle('signal-ready', view.ready);
    setText('dash-drift-title', view.title);
    setText('dash-drift-summary', view.summary);
    const list = $('dash-drift-orders');
    list.textContent = '';
    for (const line of view.orders) {
      const li = document.createElement('li');
      li.textContent = line;
      list.appendChild(li);
    }
    list.hidden = view.orders.length === 0;
    setText('dash-drift-note', view.note);
    $('dash-drift-note').hidden = view.note === '';
    $('dash-drift-review').hidden = !view.ready;
  }

  async function refreshPreview() {
    if (card.previewInFlight) return;
    card.previewInFlight = true;
    card.previewCycleAt = card.lastCycle ? card.lastCycle.at : null;
    try {
      const answer = await invoke('preview_rebalance', {});
      if (!answer || typeof answer !== 'object' || typeof answer.status !== 'string') {
        throw new Error('미리보기 응답 형식이 올바르지 않습니다.');
      }
      card.preview = answer;
      card.previewError = null;
    } catch (err) {
      card.preview = null;
      card.previewError = err && err.message ? err.message : String(err);
    }
    card.previewAt = Date.now();
    card.previewInFlight = false;
    render();
  }

  function homeShown() {
    const home = $('page-home');
    return !!home && home.classList.contains('active');
  }

  // A preview asks the signal service and the exchange, so it is not taken
  // on every poll, nor for someone passing through the start page: only
  // while the card is on screen and has stayed there a moment, when it was
  // never taken, after a run (the last cycle changed) and otherwise at most
  // every few minutes.
  let settleTimer = 0;
  function maybeRefreshPreview() {
    if (!card.ready || card.previewInFlight || !homeShown()) return;
    const cycleAt = card.lastCycle ? card.lastCycle.at : null;
    const stale = Date.now() - card.previewAt > PREVIEW_MAX_AGE_MS;
    if (!(card.previewAt === 0 || stale || cycleAt !== card.previewCycleAt)) return;
    if (settleTimer) return;
    settleTimer = setTimeout(function () {
      settleTimer = 0;
      if (card.ready && homeShown()) refreshPreview();
    }, PREVIEW_SETTLE_MS);
  }

  document.addEventListener('kelvro:portfolio', function (event) {
    if (event.detail && typeof event.detail === 'object') card.portfolio = event.detail;
    render();
  });
  document.addEventListener('kelvro:app-state', function (event) {
    const s = event.detail;
    card.lastCycle = s && typeof s === 'object' && s.last_cycle && typeof s.last_cycle === 'object' ? s.last_cycle : null;
    maybeRefreshPreview();
    render();
  });
  document.addEventListener('kelvro:navigate', function () {
    maybeRefreshPreview();
  });
  document.addEventListener('kelvro:home', function (event) {
    card.ready = !!(event.detail && event.detail.ready);
    maybeRefreshPreview();
  });

  $('dash-drift-review').addEventListener('click', function () {
    if (typeof window.kelvroNavigate === 'function') window.kelvroNavigate('ops', 'run-now');
    if (typeof window.kelvroReviewRun === 'function') window.kelvroReviewRun();
  });

  render();
})();
