// A stand-in for `kelvro --serve-ui`: serves the ui/ folder under the same
// Content-Security-Policy and answers POST /ipc/{command} from scripted state,
// so the pages can be driven in a browser without the native side.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const UI_DIR = path.resolve(__dirname, '..', '..', '..', 'ui');

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// The sha256 source expressions of the inline <script> and <style> elements
// (those without a src), hashed over their exact text between the tags.
function inlineHashes(html) {
  const out = { script: [], style: [] };
  const re = /<(script|style)(\s[^>]*)?>([\s\S]*?)<\/\1\s*>/gi;
  let m;
  while ((m = re.exec(html)) !== null) {
    const kind = m[1].toLowerCase();
    const attrs = m[2] || '';
    if (kind === 'script' && /\ssrc\s*=/i.test(attrs)) continue;
    const digest = crypto.createHash('sha256').update(m[3], 'utf8').digest('base64');
    out[kind].push("'sha256-" + digest + "'");
  }
  return out;
}

function contentSecurityPolicy(html) {
  const h = inlineHashes(html);
  return [
    "default-src 'none'",
    ["script-src 'self'"].concat(h.script).join(' '),
    ["style-src 'self'"].concat(h.style).join(' '),
    "img-src 'self' data:",
    "font-src 'self'",
    "connect-src 'self'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-ancestors 'none'",
  ].join('; ');
}

const STRATEGIES = [
  {
    id: 'composite_equal_k10',
    label: '밸런스드',
    description: '가치·모멘텀·퀄리티 3팩터 균등가중 — 위험조정수익 기준 최종 채택안.',
    total_return_pct: '+735.11%',
    max_drawdown_pct: '7.41%',
    sharpe: '2.142',
  },
  {
    id: 'value_tilt_k10',
    label: '밸류 중심',
    description: '가치 60% 비중 — 낙폭이 가장 얕고, 완만하게 우상향.',
    total_return_pct: '+780.34%',
    max_drawdown_pct: '5.77%',
    sharpe: '2.106',
  },
  {
    id: 'momentum_only_k10',
    label: '모멘텀',
    description: '12-1 모멘텀 단일 팩터 — 총수익은 가장 높지만 낙폭도 가장 크다.',
    total_return_pct: '+970.22%',
    max_drawdown_pct: '14.51%',
    sharpe: '2.036',
  },
];

const UNCONFIGURED = '설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다';

// A quarterly curve from 2023-07 to 2026-07 that rises with one dip.
function sampleCurve(id, factor) {
  const points = [];
  let equity = 1;
  for (let i = 0; i <= 12; i++) {
    const month = 7 + i * 3;
    const year = 2023 + Math.floor((month - 1) / 12);
    const m = ((month - 1) % 12) + 1;
    const lastDay = new Date(Date.UTC(year, m, 0)).getUTCDate();
    points.push({ as_of: year + '-' + String(m).padStart(2, '0') + '-' + lastDay, equity: equity.toFixed(4) });
    equity *= i === 4 ? 0.93 : 1 + factor;
  }
  return { strategy_id: id, points: points };
}

// The first day of the calendar quarter after today's (local calendar, as
// the page reads "today"), so the waiting card always names a coming date.
function nextQuarterStart(now) {
  let year = now.getFullYear();
  let month = Math.floor(now.getMonth() / 3) * 3 + 3; // 0-based
  if (month > 11) {
    month = 0;
    year += 1;
  }
  return year + '-' + String(month + 1).padStart(2, '0') + '-01';
}

// The answers of preview_rebalance a test can pick through state.preview.
const PREVIEWS = {
  idle: {
    status: 'idle',
    artifact_hash: null,
    effective_from: null,
    equity: null,
    orders: [],
    skipped: [],
    weights: [],
    message: '지금 실행할 새 시그널이 없습니다.',
  },
  ready: {
    status: 'ready',
    artifact_hash: 'sha256:' + '5e'.repeat(32),
    effective_from: '2026-10-01',
    equity: '3996.96',
    orders: [
      { side: 'sell', symbol: 'MSFT', inst_id: 'XMSFT-USDT', quantity: '0.6', price: '420.20', usdt: '252.12' },
      { side: 'sell', symbol: 'KO', inst_id: 'XKO-USDT', quantity: '1', price: '61.10', usdt: '61.10' },
      { side: 'buy', symbol: 'GOOGL', inst_id: 'XGOOGL-USDT', quantity: '5.4', price: '184.90', usdt: '998.46' },
      { side: 'buy', symbol: 'NVDA', inst_id: 'XNVDA-USDT', quantity: '2.9', price: '134.10', usdt: '388.89' },
    ],
    skipped: [{ symbol: 'TSLA', reason: '평가액을 알 수 없어 제외' }],
    weights: [
      { symbol: 'AAPL', current: '0.2283', target: '0.25' },
      { symbol: 'GOOGL', current: '0', target: '0.25' },
    ],
    message: null,
  },
  // The plan the operations page's review tests read line by line.
  plan: {
    status: 'ready',
    artifact_hash: 'sha256:' + '5e'.repeat(32),
    effective_from: '2026-07-01',
    equity: '3996.96',
    orders: [
      { side: 'sell', symbol: 'MSFT', inst_id: 'XMSFT-USDT', quantity: '0.75', price: '420.3', usdt: '315.225' },
      { side: 'sell', symbol: 'KO', inst_id: 'XKO-USDT', quantity: '1', price: '61.2', usdt: '61.2' },
      { side: 'buy', symbol: 'NVDA', inst_id: 'XNVDA-USDT', quantity: '2.5', price: '134.05', usdt: '335.125' },
      { side: 'buy', symbol: 'AMZN', inst_id: 'XAMZN-USDT', quantity: '1.5', price: '188.4', usdt: '282.6' },
    ],
    skipped: [{ symbol: 'PEP', reason: '최소 주문 단위보다 적은 잔량 — 팔 수 있는 주문이 없음' }],
    weights: [
      { symbol: 'MSFT', current: '0.262889', target: '0.2' },
      { symbol: 'NVDA', current: '0.100603', target: '0.2' },
      { symbol: 'AMZN', current: '0', target: '0.1' },
      { symbol: 'KO', current: '0.015312', target: '0' },
    ],
    message: null,
  },
};

// Fresh-install state plus what the scripted commands change.
function defaultState() {
  return {
    signedIn: false,
    keyStored: false,
    strategyId: 'composite_equal_k10',
    autoRebalance: false,
    budgetCap: null,
    recoveryPending: 0,
    alarm: null,
    lastCycle: null,
    engineState: 'idle',
    clockOffsetSeconds: null,
    reportSeq: 0,
    positions: [
      { symbol: 'USDT', quantity: '1520.50000000', value: '1520.5', kind: 'cash', target_weight: null },
      { symbol: 'AAPL', quantity: '4.000000', value: '912.40', kind: 'stock', target_weight: '0.25' },
      { symbol: 'MSFT', quantity: '2.5', value: '1050.75', kind: 'stock', target_weight: '0.25' },
      { symbol: 'NVDA', quantity: '3', value: '402.10', kind: 'stock', target_weight: '0.20' },
      { symbol: 'KO', quantity: '1', value: '61.20', kind: 'stock', target_weight: '0' },
      { symbol: 'PEP', quantity: '0.3', value: '50.01', kind: 'stock', target_weight: null },
      { symbol: 'TSLA', quantity: '0.01', value: null, kind: 'stock', target_weight: '0.05' },
    ],
    totalEquity: '3996.96',
    currency: 'USDT',
    okxRegion: 'global',
    okxDemoTrading: false,
    // The run in force also targets a symbol the account does not hold.
    unheldTargets: [{ symbol: 'GOOGL', target_weight: '0.25' }],
    nextSignalFrom: nextQuarterStart(new Date()),
    // What preview_rebalance answers: 'idle', 'ready' or 'plan' (PREVIEWS).
    preview: 'idle',
    // The recorded runs, newest first, as get_run_history answers them.
    runs: [],
    exportSeq: 0,
    // The stored key's account as the app masks it, and the last successful
    // read of it (set by get_portfolio to readAt).
    accountLabel: '4***5',
    lastReadAt: null,
    readAt: '2026-07-01T09:30:00+00:00',
  };
}

class FakeKelvro {
  constructor() {
    this.reset();
  }

  reset(overrides) {
    this.state = Object.assign(defaultState(), overrides || {});
    this.calls = [];
    // Per-command replacements set by a test: function(args, fake) → result,
    // throwing a string or Error for an error answer.
    this.overrides = {};
  }

  configured() {
    return this.state.signedIn && this.state.keyStored;
  }

  async call(cmd, args) {
    this.calls.push({ cmd: cmd, args: args });
    if (Object.prototype.hasOwnProperty.call(this.overrides, cmd)) return this.overrides[cmd](args, this);
    return this.answer(cmd, args);
  }

  // The scripted answer without any override.
  async answer(cmd, args) {
    const s = this.state;
    switch (cmd) {
      case 'get_app_state': {
        const alarm = s.alarm;
        return {
          configured: this.configured(),
          state: this.configured() ? s.engineState : 'unconfigured',
          recovery_pending: this.configured() ? s.recoveryPending : 0,
          alarm: this.configured() ? alarm : null,
          auto_rebalance: s.autoRebalance,
          budget_cap_usdt: s.budgetCap,
          last_cycle: s.lastCycle,
          signed_in: s.signedIn,
          okx_region: s.okxRegion,
          okx_demo_trading: s.okxDemoTrading,
          clock_offset_seconds: s.clockOffsetSeconds,
          okx_key_stored: s.keyStored,
          okx_account_label: s.keyStored ? s.accountLabel : null,
          okx_last_read_at: s.keyStored ? s.lastReadAt : null,
        };
      }
      case 'begin_oauth':
        s.signedIn = true;
        return { server_url: 'https://signal.kelvro.io', token_storage: 'keyring' };
      case 'register_api_key': {
        if (String(args.apiKey).toLowerCase().indexOf('withdraw') >= 0) {
          throw '키 등록/폐기 오류: 출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=read_only,withdraw,trade)';
        }
        s.keyStored = true;
        s.lastReadAt = null;
        return { account_id: '4821937755', masked_label: s.accountLabel, perms: ['read_only', 'trade'] };
      }
      case 'discard_api_key':
        s.keyStored = false;
        s.lastReadAt = null;
        return null;
      case 'get_portfolio':
        if (!this.configured()) throw UNCONFIGURED;
        s.lastReadAt = s.readAt;
        return {
          positions: s.positions,
          total_equity: s.totalEquity,
          currency: s.currency,
          next_signal_from: s.nextSignalFrom,
          unheld_targets: s.unheldTargets,
        };
      case 'get_positions':
        if (!this.configured()) throw UNCONFIGURED;
        return s.positions;
      case 'trigger_manual_run':
      case 'retry_pending_run': {
        if (!this.configured()) throw UNCONFIGURED;
        s.lastCycle = { at: '2026-07-01T00:05:00+00:00', trigger: 'manual', outcome: 'idle', detail: null };
        return { outcome: 'idle', artifact_hash: null, detail: null, alarm: null };
      }
      case 'set_auto_rebalance':
        s.autoRebalance = args.enabled === true;
        return s.autoRebalance;
      case 'set_budget_cap': {
        if (args.usdt == null || String(args.usdt).trim() === '') {
          s.budgetCap = null;
          return null;
        }
        const text = String(args.usdt).trim();
        if (!/^\d+(\.\d+)?$/.test(text)) throw '셸 설정 저장/조회 오류: 운용 한도는 숫자(USDT)로 입력하세요';
        s.budgetCap = text.indexOf('.') >= 0 ? text.replace(/0+$/, '').replace(/\.$/, '') : text;
        return s.budgetCap;
      }
      case 'set_autostart':
        return args.enabled === true;
      case 'get_strategies':
        return STRATEGIES.map(function (x) {
          return Object.assign({}, x, { active: x.id === s.strategyId });
        });
      case 'set_strategy': {
        const entry = STRATEGIES.find(function (x) {
          return x.id === args.strategyId;
        });
        if (!entry) throw '셸 설정 저장/조회 오류: 알 수 없는 전략: ' + args.strategyId;
        s.strategyId = entry.id;
        return Object.assign({}, entry, { active: true });
      }
      case 'get_backtest_curve': {
        if (!s.signedIn) throw '설정이 완료되지 않음 — 서버 URL과 구독 인증을 먼저 설정해 주세요.';
        const factors = { composite_equal_k10: 0.17, value_tilt_k10: 0.12, momentum_only_k10: 0.24 };
        if (!(args.strategyId in factors)) throw '코어 오류: unknown strategy id';
        return sampleCurve(args.strategyId, factors[args.strategyId]);
      }
      case 'get_public_ip':
        return { ip: '203.0.113.7', is_ipv6: false };
      case 'open_okx_guide':
        return null;
      case 'submit_feedback': {
        const category = String(args.category).trim();
        if (category !== 'bug' && category !== 'inquiry') throw '문의/버그 신고 전송 실패: 잘못된 분류';
        if (String(args.message).trim() === '') throw '문의/버그 신고 전송 실패: 내용을 입력하세요';
        return 'fb-7f3a91c2';
      }
      case 'preview_rebalance':
        if (!this.configured()) {
          const none = { artifact_hash: null, effective_from: null, equity: null, orders: [], skipped: [], weights: [] };
          return Object.assign({ status: 'unconfigured' }, none, { message: UNCONFIGURED.split(' — ')[1] });
        }
        return PREVIEWS[s.preview];
      case 'report_client_error':
        s.reportSeq += 1;
        return 'err-' + String(s.reportSeq).padStart(4, '0');
      case 'set_okx_environment': {
        if (['global', 'eea', 'us'].indexOf(args.region) < 0) throw '셸 설정 저장/조회 오류: OKX 지역은 global, eea, us 중 하나여야 합니다';
        s.okxRegion = args.region;
        s.okxDemoTrading = args.demoTrading === true;
        return { okx_region: s.okxRegion, okx_demo_trading: s.okxDemoTrading };
      }
      case 'get_run_history': {
        const limit = args.limit == null ? 50 : args.limit;
        if (!Number.isInteger(limit) || limit < 1 || limit > 500)
          throw '실행 기록 개수(limit)는 1부터 500 사이의 정수여야 합니다';
        return { runs: s.runs.slice(0, limit) };
      }
      case 'export_run_history':
        s.exportSeq += 1;
        return { path: '/home/user/Downloads/kelvro-runs-20260701-000' + String(s.exportSeq).padStart(3, '0') + '.csv' };
      default:
        throw 'unknown command: ' + cmd;
    }
  }

  callsOf(cmd) {
    return this.calls.filter(function (c) {
      return c.cmd === cmd;
    });
  }
}

// Starts the stand-in on 127.0.0.1 at a free port. Resolves to
// { url, token, fake, close() }; url carries the token in its fragment.
function startFakeBridge() {
  const token = crypto.randomBytes(32).toString('hex');
  const fake = new FakeKelvro();
  const server = http.createServer(function (req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const common = {
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
      'Referrer-Policy': 'no-referrer',
    };
    if (url.pathname.startsWith('/ipc/')) {
      if (req.method !== 'POST') {
        res.writeHead(405, common);
        res.end();
        return;
      }
      if (req.headers.authorization !== 'Bearer ' + token) {
        res.writeHead(401, common);
        res.end();
        return;
      }
      const chunks = [];
      req.on('data', function (c) {
        chunks.push(c);
      });
      req.on('end', async function () {
        let args = {};
        const text = Buffer.concat(chunks).toString('utf8');
        if (text !== '') {
          try {
            args = JSON.parse(text);
          } catch (_) {
            res.writeHead(400, common);
            res.end();
            return;
          }
        }
        const cmd = decodeURIComponent(url.pathname.slice('/ipc/'.length));
        let body;
        try {
          const result = await fake.call(cmd, args || {});
          body = { ok: true, result: result === undefined ? null : result };
        } catch (err) {
          body = { ok: false, error: err instanceof Error ? err.message : String(err) };
        }
        res.writeHead(200, Object.assign({ 'Content-Type': 'application/json' }, common));
        res.end(JSON.stringify(body));
      });
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, common);
      res.end();
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(UI_DIR, rel);
    if (!file.startsWith(UI_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, common);
      res.end();
      return;
    }
    const bytes = fs.readFileSync(file);
    const headers = Object.assign({ 'Content-Type': MIME[path.extname(file)] || 'application/octet-stream' }, common);
    if (path.extname(file) === '.html') headers['Content-Security-Policy'] = contentSecurityPolicy(bytes.toString('utf8'));
    res.writeHead(200, headers);
    res.end(req.method === 'HEAD' ? undefined : bytes);
  });
  return new Promise(function (resolve) {
    server.listen(0, '127.0.0.1', function () {
      const port = server.address().port;
      resolve({
        url: 'http://127.0.0.1:' + port + '/#token=' + token,
        token: token,
        fake: fake,
        close: function () {
          return new Promise(function (done) {
            server.closeAllConnections();
            server.close(function () {
              done();
            });
          });
        },
      });
    });
  });
}

module.exports = { startFakeBridge, inlineHashes, contentSecurityPolicy, FakeKelvro, STRATEGIES, UNCONFIGURED, UI_DIR, PREVIEWS };

if (require.main === module) {
  // Run by hand: `node tests/ui/support/fake-bridge.js` prints the address.
  startFakeBridge().then(function (b) {
    process.stdout.write(JSON.stringify({ url: b.url, token: b.token }) + '\n');
  });
}
