// The review before a manual run: the button "시그널 확인 및 리밸런싱" first
// asks the app what the run would trade now (preview_rebalance) and shows it
// in the page's own dialog — sells, buys, what is left alone, the estimated
// USDT — with the run's warning. Only "실행" starts the run; closing the
// dialog sends nothing. window.kelvroReviewRun() opens the same review from
// any page. Automatic runs never come here.
'use strict';

(function () {
  // Exact decimal text arithmetic: amounts never pass through binary floats.
  function parseDecimal(text) {
    const m = /^(-?)(\d+)(?:\.(\d+))?$/.exec(String(text));
    if (!m) return null;
    const frac = m[3] || '';
    const digits = BigInt(m[2] + frac);
    return { units: m[1] === '-' ? -digits : digits, scale: frac.length };
  }

  function formatDecimal(units, scale) {
    const negative = units < 0n;
    let digits = (negative ? -units : units).toString();
    if (scale > 0) {
      digits = digits.padStart(scale + 1, '0');
      const intPart = digits.slice(0, digits.length - scale);
      const frac = digits.slice(digits.length - scale).replace(/0+$/, '');
      digits = frac === '' ? intPart : intPart + '.' + frac;
    }
    return (negative && digits !== '0' ? '-' : '') + digits;
  }

  // The sum of decimal texts, as text; null when one of them is not a decimal.
  function sumDecimals(texts) {
    let units = 0n;
    let scale = 0;
    for (const t of texts) {
      const d = parseDecimal(t);
      if (!d) return null;
      if (d.scale > scale) {
        units *= 10n ** BigInt(d.scale - scale);
        scale = d.scale;
      }
      units += d.units * 10n ** BigInt(scale - d.scale);
    }
    return formatDecimal(units, scale);
  }

  // 0.1234 -> "12.34%": the weight moved two places, exactly.
  function percentText(weight) {
    const d = parseDecimal(weight);
    if (!d) return '—';
    return formatDecimal(d.units * 100n, d.scale) + '%';
  }

  function shortHash(hash) {
    const h = String(hash || '');
    return h.startsWith('sha256:') ? h.slice(7, 19) : h.slice(0, 12);
  }

  const BID_NOTE =
    '매수 수량은 매도 주문이 현재 최우선 매수호가(bid)에 체결된다고 보고, 그때 생기는 USDT로 계산했습니다. 실행 시점의 호가가 바뀌면 실제 주문 수량도 달라질 수 있습니다.';

  // What the dialog shows for a preview answer.
  function reviewView(preview) {
    const p = preview && typeof preview === 'object' ? preview : {};
    const status = typeof p.status === 'string' ? p.status : '';
    const orders = Array.isArray(p.orders) ? p.orders : [];
    const rows = orders.filter(function (o) {
      return o && typeof o === 'object';
    });
    const sells = rows.filter(function (o) {
      return o.side === 'sell';
    });
    const buys = rows.filter(function (o) {
      return o.side === 'buy';
    });
    const skipped = (Array.isArray(p.skipped) ? p.skipped : []).filter(function (s) {
      return s && typeof s === 'object';
    });
    const usdtOf = function (list) {
      return sumDecimals(
        list.map(function (o) {
          return String(o.usdt);
        }),
      );
    };
    const view = {
      ready: status === 'ready',
      headline: '',
      summary: '',
      sells: sells,
      buys: buys,
      skipped: skipped,
      sellTotal: usdtOf(sells),
      buyTotal: usdtOf(buys),
      note: '',
      acceptLabel: '실행',
    };
    const parts = [];
    if (p.artifact_hash) parts.push('시그널 ' + shortHash(p.artifact_hash));
    if (p.effective_from) parts.push('적용일 ' + String(p.effective_from));
    if (p.equity != null) parts.push('기준 자산 ' + String(p.equity) + ' USDT');
    view.summary = parts.join(' · ');
    switch (status) {
      case 'ready':
        view.headline =
          rows.length > 0
            ? '이번 실행에서 보낼 주문: 매도 ' + sells.length + '건, 매수 ' + buys.length + '건'
            : '새 시그널이 있지만 지금 보낼 주문은 없습니다. 실행하면 목표 비중을 기록합니다.';
        if (buys.length > 0) view.note = BID_NOTE;
        view.acceptLabel = '주문 실행';
        break;
      case 'already_executed':
        view.headline = '이 시그널은 이미 실행했습니다 — 새로 보낼 주문이 없습니다.';
        view.acceptLabel = '시그널 다시 확인';
        break;
      case 'idle':
        view.headline = p.effective_from
          ? '다음 시그널은 ' + String(p.effective_from) + '부터 적용됩니다 — 지금 보낼 주문이 없습니다.'
          : '새 시그널이 없습니다 — 지금 보낼 주문이 없습니다.';
        view.acceptLabel = '시그널 다시 확인';
        break;
      default:
        view.headline = typeof p.message === 'string' && p.message !== '' ? p.message : '미리보기를 만들 수 없습니다 (' + (status || '응답 없음') + ').';
        view.acceptLabel = '그래도 실행';
        // A blocked preview carries its one reason as the headline already.
        if (status === 'blocked') view.skipped = [];
        break;
    }
    return view;
  }

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = { reviewView: reviewView, sumDecimals: sumDecimals, percentText: percentText, BID_NOTE: BID_NOTE };
  }
  if (typeof document === 'undefined') return;

  const invoke =
    typeof window.kelvroInvoke === 'function'
      ? window.kelvroInvoke
      : function (cmd, args) {
          return window.kelvroHost.invoke(cmd, args);
        };

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = text;
    return node;
  }

  function orderTable(title, list, total) {
    const box = el('section', 'review-block');
    box.appendChild(el('h4', null, title + ' ' + list.length + '건' + (total != null ? ' · 약 ' + total + ' USDT' : '')));
    const wrap = el('div', 'table-wrap');
    const table = el('table');
    const head = el('tr');
    ['종목', '수량', '호가 (USDT)', '예상 금액 (USDT)'].forEach(function (h, i) {
      const th = el('th', i === 0 ? null : 'num', h);
      th.scope = 'col';
      head.appendChild(th);
    });
    const thead = el('thead');
    thead.appendChild(head);
    table.appendChild(thead);
    const body = el('tbody');
    list.forEach(function (o) {
      const tr = el('tr');
      [String(o.symbol), String(o.quantity), String(o.price), String(o.usdt)].forEach(function (v, i) {
        tr.appendChild(el('td', i === 0 ? 'mono' : 'num', v));
      });
      body.appendChild(tr);
    });
    table.appendChild(body);
    wrap.appendChild(table);
    box.appendChild(wrap);
    return box;
  }

  let dialog = null;
  function build() {
    if (dialog) return dialog;
    dialog = el('dialog', 'review-dialog');
    dialog.id = 'review-dialog';
    dialog.setAttribute('aria-labelledby', 'review-title');
    const head = el('div', 'review-head');
    const title = el('h3', null, '리밸런싱 검토');
    title.id = 'review-title';
    head.appendChild(title);
    const demo = el('span', 'badge warning', '모의투자');
    demo.id = 'review-demo';
    demo.hidden = true;
    head.appendChild(demo);
    dialog.appendChild(head);
    const summary = el('p', 'subtitle');
    summary.id = 'review-summary';
    dialog.appendChild(summary);
    const headline = el('p', 'review-headline');
    headline.id = 'review-headline';
    headline.setAttribute('role', 'status');
    dialog.appendChild(headline);
    const body = el('div', 'review-body');
    body.id = 'review-body';
    dialog.appendChild(body);
    const note = el('p', 'hint');
    note.id = 'review-note';
    dialog.appendChild(note);
    const warning = el('p', 'review-warning');
    warning.id = 'review-warning';
    dialog.appendChild(warning);
    const actions = el('div', 'actions review-actions');
    const cancel = el('button', 'btn', '취소');
    cancel.type = 'button';
    cancel.id = 'review-cancel';
    const accept = el('button', 'btn primary', '실행');
    accept.type = 'button';
    accept.id = 'review-accept';
    actions.appendChild(cancel);
    actions.appendChild(accept);
    dialog.appendChild(actions);
    document.body.appendChild(dialog);
    return dialog;
  }

  function render(view) {
    document.getElementById('review-summary').textContent = view.summary;
    document.getElementById('review-headline').textContent = view.headline;
    document.getElementById('review-note').textContent = view.note;
    const body = document.getElementById('review-body');
    body.replaceChildren();
    if (view.sells.length > 0) body.appendChild(orderTable('매도', view.sells, view.sellTotal));
    if (view.buys.length > 0) body.appendChild(orderTable('매수', view.buys, view.buyTotal));
    if (view.skipped.length > 0) {
      const box = el('section', 'review-block');
      box.appendChild(el('h4', null, '주문 없이 두는 종목 ' + view.skipped.length + '건'));
      const list = el('ul', 'review-skipped');
      view.skipped.forEach(function (s) {
        const li = el('li');
        if (s.symbol) li.appendChild(el('strong', 'mono', String(s.symbol)));
        li.appendChild(document.createTextNode((s.symbol ? ' — ' : '') + String(s.reason)));
        list.appendChild(li);
      });
      box.appendChild(list);
      body.appendChild(box);
    }
    document.getElementById('review-accept').textContent = view.acceptLabel;
  }

  let open = false;
  // Shows the review with the run's `warning`; resolves true only when the
  // user presses the accept button.
  function confirmRun(warning) {
    if (open) return Promise.resolve(false);
    open = true;
    const d = build();
    const accept = document.getElementById('review-accept');
    const cancel = document.getElementById('review-cancel');
    document.getElementById('review-demo').hidden = document.body.dataset.demoTrading !== 'true';
    document.getElementById('review-warning').textContent = warning;
    document.getElementById('review-summary').textContent = '';
    document.getElementById('review-headline').textContent = '지금 실행하면 보낼 주문을 계산하는 중…';
    document.getElementById('review-note').textContent = '';
    document.getElementById('review-body').replaceChildren();
    accept.textContent = '실행';
    accept.disabled = true;
    const question = window.kelvroAsk(d, accept, cancel);
    question.answer.then(function () {
      open = false;
    });
    invoke('preview_rebalance', {})
      .then(function (preview) {
        if (question.answered()) return;
        render(reviewView(preview));
      })
      .catch(function (err) {
        if (question.answered()) return;
        const text = err && typeof err.message === 'string' && err.message !== '' ? err.message : String(err);
        render(reviewView({ status: 'error', message: '미리보기를 불러오지 못했습니다: ' + text }));
      })
      .finally(function () {
        if (!question.answered()) accept.disabled = false;
      });
    return question.answer;
  }
  window.kelvroPreviewConfirm = confirmRun;

  // From anywhere (the start page's card): the operations page, then the
  // same review and run as its button.
  window.kelvroReviewRun = function () {
    if (typeof window.kelvroNavigate === 'function') window.kelvroNavigate('ops', 'run-now');
    const button = document.getElementById('run-now');
    if (button && !button.disabled) button.click();
  };
})();
