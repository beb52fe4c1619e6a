// The strategy page: the catalog as cards, the choice of the strategy later
// runs use, and one strategy's backtest curve as a chart. Browsing here never
// places an order and never changes the strategy in use by itself.
'use strict';

(function () {
  const DAY_MS = 86400000;
  const CHART = { width: 580, height: 270, left: 54, span: 490, bottom: 220, rise: 180, datesY: 252 };
  const DEFAULT_STRATEGY = 'composite_equal_k10';

  // "2024-03-31" → its UTC midnight in ms; null unless it is a real date.
  function parseDate(text) {
    if (typeof text !== 'string') return null;
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
    if (!m) return null;
    const y = Number(m[1]);
    const mo = Number(m[2]);
    const d = Number(m[3]);
    const t = Date.UTC(y, mo - 1, d);
    const back = new Date(t);
    if (back.getUTCFullYear() !== y || back.getUTCMonth() !== mo - 1 || back.getUTCDate() !== d) return null;
    return t;
  }

  function toEquity(raw) {
    if (typeof raw === 'number') return raw;
    if (typeof raw !== 'string' || !/^\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?\s*$/.test(raw)) return NaN;
    return Number(raw);
  }

  // The points worth drawing: a date that parses and an equity that is a
  // finite number above zero. Anything else in the answer is dropped.
  function curvePoints(result) {
    if (!result || typeof result !== 'object' || !Array.isArray(result.points)) return [];
    const out = [];
    for (const p of result.points) {
      if (!p || typeof p !== 'object') continue;
      const t = parseDate(p.as_of);
      const equity = toEquity(p.equity);
      if (t === null || !Number.isFinite(equity) || !(equity > 0)) continue;
      out.push({ date: p.as_of, t: t, equity: equity });
    }
    return out;
  }

  // The last point's date minus `months` calendar months in UTC; a day that
  // the earlier month lacks becomes that month's last day (31 March minus
  // one month is the end of February).
  function periodCutoff(lastT, months) {
    const d = new Date(lastT);
    const y = d.getUTCFullYear();
    const m = d.getUTCMonth() - months;
    const targetYear = y + Math.floor(m / 12);
    const targetMonth = ((m % 12) + 12) % 12;
    const lastDay = new Date(Date.UTC(targetYear, targetMonth + 1, 0)).getUTCDate();
    return Date.UTC(targetYear, targetMonth, Math.min(d.getUTCDate(), lastDay));
  }

  function cutPeriod(points, months) {
    if (!Array.isArray(points) || points.length === 0 || !(months > 0)) return Array.isArray(points) ? points : [];
    const cut = periodCutoff(points[points.length - 1].t, months);
    return points.filter(function (p) {
      return p.t >= cut;
    });
  }

  function formatWon(n) {
    if (typeof n !== 'number' || !Number.isFinite(n)) return '—';
    return Math.round(n).toLocaleString('ko-KR') + '원';
  }

  function formatSignedPct(pct) {
    return (pct >= 0 ? '+' : '') + pct.toFixed(2) + '%';
  }

  // Positions of every point in the 580 × 270 drawing, the value range and
  // the four grid lines.
  function chartScales(points) {
    if (!Array.isArray(points) || points.length < 2) return null;
    const first = points[0];
    const last = points[points.length - 1];
    const spanT = last.t - first.t;
    const values = points.map(function (p) {
      return (p.equity / first.equity - 1) * 100;
    });
    const low = Math.min(0, Math.min.apply(null, values));
    const high = Math.max(1, Math.max.apply(null, values));
    function x(t) {
      return CHART.left + (spanT > 0 ? ((t - first.t) / spanT) * CHART.span : CHART.span / 2);
    }
    function y(v) {
      return CHART.bottom - ((v - low) / (high - low)) * CHART.rise;
    }
    const grid = [0, 1, 2, 3].map(function (i) {
      const v = low + ((high - low) * i) / 3;
      return { value: v, y: y(v), label: Math.round(v) + '%' };
    });
    const coords = points.map(function (p, i) {
      return { x: x(p.t), y: y(values[i]), value: values[i], point: p };
    });
    return { low: low, high: high, grid: grid, coords: coords, x: x, y: y };
  }

  // Figure, caption and table rows for the selected period and amount.
  function chartSummary(points, amount) {
    if (!Array.isArray(points) || points.length < 2) {
      return { ready: false, figure: '시계열 준비 중', caption: '전체 기간 요약 지표만 제공됩니다.', rows: [] };
    }
    const first = points[0];
    const last = points[points.length - 1];
    const r = last.equity / first.equity;
    const pct = (r - 1) * 100;
    return {
      ready: true,
      up: pct >= 0,
      figure: formatSignedPct(pct),
      caption:
        first.date + ' → ' + last.date + ' · ' + formatWon(amount) + ' → 약 ' + formatWon(amount * r) + ' (과거 단순 환산 · 환율 미반영 예시)',
      rows: points.map(function (p) {
        const ratio = p.equity / first.equity;
        return { date: p.date, pct: formatSignedPct((ratio - 1) * 100), money: formatWon(amount * ratio) };
      }),
    };
  }

  function strategyLabelFor(catalog) {
    if (!Array.isArray(catalog)) return '전략을 불러오지 못했습니다';
    const active = catalog.find(function (s) {
      return s && s.active === true;
    });
    return active ? String(active.label) : '전략을 선택하지 않았습니다';
  }

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = {
      parseDate: parseDate,
      curvePoints: curvePoints,
      periodCutoff: periodCutoff,
      cutPeriod: cutPeriod,
      formatWon: formatWon,
      formatSignedPct: formatSignedPct,
      chartScales: chartScales,
      chartSummary: chartSummary,
      strategyLabelFor: strategyLabelFor,
      DAY_MS: DAY_MS,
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
  const SVG_NS = 'http://www.w3.org/2000/svg';

  const view = {
    catalog: null,
    loadError: null,
    inspected: DEFAULT_STRATEGY,
    userChose: false,
    months: 0,
    busy: false,
    points: [],
    curveError: '',
    curveRequest: 0,
  };

  function $(id) {
    return document.getElementById(id);
  }
  function errMessage(err) {
    if (err && typeof err.message === 'string' && err.message !== '') return err.message;
    return String(err);
  }
  function homeState() {
    return window.kelvroHomeState || null;
  }
  function renderHome() {
    if (typeof window.kelvroRenderHome === 'function') window.kelvroRenderHome();
  }
  function inspectedEntry() {
    if (!Array.isArray(view.catalog)) return null;
    return (
      view.catalog.find(function (s) {
        return s.id === view.inspected;
      }) || null
    );
  }
  function setStatus(text, style) {
    const el = $('apply-status');
    el.textContent = text;
    el.classList.remove('error', 'ok');
    if (style) el.classList.add(style);
  }

  function renderApply() {
    const button = $('apply-inspected');
    const entry = inspectedEntry();
    if (!Array.isArray(view.catalog)) {
      button.textContent = '전략을 불러오지 못했습니다';
      button.disabled = true;
      return;
    }
    if (entry && entry.active === true) button.textContent = '현재 운용으로 선택된 전략';
    else if (entry) button.textContent = entry.label + '을 운용 전략으로 선택';
    button.disabled = view.busy || !entry || entry.active === true;
  }

  function renderCards() {
    const grid = $('strategy-grid');
    grid.textContent = '';
    if (view.loadError !== null) {
      const card = document.createElement('div');
      card.className = 'card';
      const p = document.createElement('p');
      p.className = 'status error';
      p.textContent = '전략을 불러오지 못했습니다: ' + view.loadError;
      card.appendChild(p);
      const retry = document.createElement('button');
      retry.type = 'button';
      retry.className = 'btn';
      retry.textContent = '다시 불러오기';
      retry.addEventListener('click', loadCatalog);
      const actions = document.createElement('div');
      actions.className = 'actions';
      actions.appendChild(retry);
      card.appendChild(actions);
      grid.appendChild(card);
      return;
    }
    if (!Array.isArray(view.catalog)) return;
    for (const s of view.catalog) {
      const card = document.createElement('article');
      card.className = 'card strategy-card' + (s.id === view.inspected ? ' inspected' : '');
      const title = document.createElement('h3');
      const name = document.createElement('span');
      name.textContent = s.label;
      title.appendChild(name);
      if (s.active === true) {
        const badge = document.createElement('span');
        badge.className = 'badge success';
        badge.textContent = '운용 선택';
        title.appendChild(badge);
      }
      card.appendChild(title);
      const desc = document.createElement('p');
      desc.textContent = s.description;
      card.appendChild(desc);
      const figures = document.createElement('dl');
      figures.className = 'figures';
      [
        ['누적 수익률', s.total_return_pct],
        ['최대 낙폭', s.max_drawdown_pct],
        ['샤프 지수', s.sharpe],
      ].forEach(function (pair) {
        const box = document.createElement('div');
        const dt = document.createElement('dt');
        dt.textContent = pair[0];
        const dd = document.createElement('dd');
        dd.textContent = pair[1] == null ? '—' : String(pair[1]);
        box.appendChild(dt);
        box.appendChild(dd);
        figures.appendChild(box);
      });
      card.appendChild(figures);
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'btn';
      const chosen = view.userChose && s.id === view.inspected;
      button.textContent = chosen ? '선택됨 · 상세 표시 중' : '자세히 보기 ↓';
      button.setAttribute('aria-pressed', chosen ? 'true' : 'false');
      button.addEventListener('click', function () {
        inspect(s.id);
      });
      card.appendChild(button);
      grid.appendChild(card);
    }
  }

  function inspect(id) {
    view.inspected = id;
    view.userChose = true;
    const entry = inspectedEntry();
    renderCards();
    renderApply();
    $('strategy-help').textContent =
      '선택한 전략: ' + (entry ? entry.label : id) + ' · 아래 성과 차트와 종목 구성을 확인하세요.';
    loadCurve();
    window.requestAnimationFrame(function () {
      const reduce = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
      $('strategy-detail').scrollIntoView({ behavior: reduce ? 'auto' : 'smooth', block: 'start' });
      $('chart-title').focus({ preventScroll: true });
    });
  }

  async function loadCatalog() {
    try {
      const result = await invoke('get_strategies', {});
      if (!Array.isArray(result) || result.length === 0) throw new Error('전략 카탈로그가 비어 있습니다.');
      view.catalog = result.filter(function (s) {
        return s && typeof s === 'object';
      });
      view.loadError = null;
      if (!inspectedEntry()) view.inspected = view.catalog[0].id;
      const home = homeState();
      if (home) home.strategyLabel = strategyLabelFor(view.catalog);
      renderCards();
      renderApply();
      loadCurve();
    } catch (err) {
      view.catalog = null;
      view.loadError = errMessage(err);
      const home = homeState();
      if (home) home.strategyLabel = '전략을 불러오지 못했습니다';
      renderCards();
      renderApply();
      drawChart();
    }
    renderHome();
  }

  async function loadCurve() {
    const id = view.inspected;
    const request = ++view.curveRequest;
    view.points = [];
    view.curveError = '';
    drawChart();
    let points = [];
    let error = '';
    try {
      points = curvePoints(await invoke('get_backtest_curve', { strategyId: id }));
    } catch (err) {
      error = errMessage(err);
    }
    // Another strategy was inspected while this one loaded: its answer no
    // longer belongs on the screen.
    if (request !== view.curveRequest || id !== view.inspected) return;
    view.points = points;
    view.curveError = error;
    drawChart();
  }

  function svg(name, attrs, text) {
    const el = document.createElementNS(SVG_NS, name);
    for (const key of Object.keys(attrs)) el.setAttribute(key, String(attrs[key]));
    if (text != null) el.textContent = text;
    return el;
  }

  function drawChart() {
    const entry = inspectedEntry();
    $('chart-title').textContent = (entry ? entry.label : '밸런스드') + ' · 기간별 성과';
    document.querySelectorAll('[data-period]').forEach(function (b) {
      b.setAttribute('aria-pressed', Number(b.getAttribute('data-period')) === view.months ? 'true' : 'false');
    });
    const amount = Number($('chart-amount').value) || 1000000;
    const points = cutPeriod(view.points, view.months);
    const summary = chartSummary(points, amount);
    const figure = $('chart-figure');
    figure.textContent = summary.figure;
    figure.classList.toggle('up', summary.ready && summary.up);
    figure.classList.toggle('down', summary.ready && !summary.up);
    figure.classList.toggle('pending', !summary.ready);
    $('chart-caption').textContent = summary.caption;
    const status = $('chart-status');
    status.textContent = view.curveError ? '곡선을 불러오지 못했습니다: ' + view.curveError : '';
    // Not being signed in yet is a step still to take, not a fault.
    status.classList.toggle(
      'error',
      view.curveError !== '' && view.curveError.indexOf('설정이 완료되지 않음') < 0,
    );
    const box = $('chart');
    box.textContent = '';
    const body = $('chart-table-body');
    body.textContent = '';
    if (!summary.ready) {
      const holder = document.createElement('div');
      holder.className = 'chart-placeholder';
      const a = document.createElement('p');
      a.textContent = '검증된 기간별 데이터가 아직 없습니다.';
      const b = document.createElement('p');
      b.textContent = '다른 전략의 곡선으로 대체하지 않습니다.';
      holder.appendChild(a);
      holder.appendChild(b);
      box.appendChild(holder);
      return;
    }
    const scales = chartScales(points);
    const root = svg('svg', {
      viewBox: '0 0 ' + CHART.width + ' ' + CHART.height,
      width: CHART.width,
      height: CHART.height,
      role: 'img',
      'aria-label': $('chart-title').textContent + ' ' + summary.figure,
    });
    for (const g of scales.grid) {
      root.appendChild(svg('line', { class: 'grid-line', x1: CHART.left, x2: CHART.left + CHART.span, y1: g.y, y2: g.y }));
      root.appendChild(
        svg('text', { class: 'axis-label', x: 46, y: g.y + 4, 'text-anchor': 'end' }, g.label),
      );
    }
    const color = summary.up ? '#3ecf8e' : '#ff6b6b';
    const line = scales.coords
      .map(function (c, i) {
        return (i === 0 ? 'M' : 'L') + c.x.toFixed(2) + ' ' + c.y.toFixed(2);
      })
      .join(' ');
    const firstC = scales.coords[0];
    const lastC = scales.coords[scales.coords.length - 1];
    const area =
      line + ' L' + lastC.x.toFixed(2) + ' ' + CHART.bottom + ' L' + firstC.x.toFixed(2) + ' ' + CHART.bottom + ' Z';
    root.appendChild(svg('path', { d: area, fill: color, 'fill-opacity': 0.07, stroke: 'none' }));
    root.appendChild(
      svg('path', { d: line, fill: 'none', stroke: color, 'stroke-width': 2.5, 'stroke-linejoin': 'round' }),
    );
    scales.coords.forEach(function (c, i) {
      const dot = svg('circle', { cx: c.x.toFixed(2), cy: c.y.toFixed(2), r: 4, fill: color });
      const row = summary.rows[i];
      dot.appendChild(svg('title', {}, row.date + ' · ' + row.pct + ' · ' + row.money));
      root.appendChild(dot);
    });
    root.appendChild(svg('text', { class: 'axis-label', x: firstC.x, y: CHART.datesY, 'text-anchor': 'start' }, firstC.point.date));
    root.appendChild(svg('text', { class: 'axis-label', x: lastC.x, y: CHART.datesY, 'text-anchor': 'end' }, lastC.point.date));
    box.appendChild(root);
    for (const r of summary.rows) {
      const tr = document.createElement('tr');
      [r.date, r.pct, r.money].forEach(function (text, i) {
        const td = document.createElement('td');
        td.textContent = text;
        if (i > 0) td.className = 'num';
        tr.appendChild(td);
      });
      body.appendChild(tr);
    }
  }

  $('apply-inspected').addEventListener('click', async function () {
    const entry = inspectedEntry();
    if (!entry || entry.active === true || view.busy) return;
    if (
      !window.confirm('다음 시그널 확인부터 이 운용 전략이 적용됩니다. 이 버튼 자체로 주문하지 않습니다. 변경하시겠습니까?')
    )
      return;
    view.busy = true;
    renderApply();
    try {
      await invoke('set_strategy', { strategyId: entry.id });
      setStatus('운용 전략을 저장했습니다. 주문은 연결 및 실행 탭에서 별도로 확인하세요.', 'ok');
    } catch (err) {
      setStatus('저장 실패: ' + errMessage(err), 'error');
    }
    view.busy = false;
    await loadCatalog();
  });

  document.querySelectorAll('[data-period]').forEach(function (b) {
    b.addEventListener('click', function () {
      view.months = Number(b.getAttribute('data-period')) || 0;
      drawChart();
    });
  });
  $('chart-amount').addEventListener('change', drawChart);

  drawChart();
  loadCatalog();
})();
