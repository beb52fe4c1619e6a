// The operations card's warning about a computer clock that is off from the
// exchange's. Kelvro signs and dates its runs by the exchange's clock either
// way; the warning only asks the user to turn time synchronisation on.
'use strict';

(function () {
  // The exchange itself refuses requests stamped further off than this, so a
  // smaller difference is no one's concern.
  const WARN_ABOVE_SECONDS = 30;

  // "약 2시간" / "약 5분" for a difference a person reads more easily so.
  function roughly(seconds) {
    if (seconds >= 3600) {
      const h = Math.round(seconds / 360) / 10;
      return '약 ' + String(h) + '시간';
    }
    if (seconds >= 60) return '약 ' + String(Math.round(seconds / 60)) + '분';
    return null;
  }

  // The warning for an offset in seconds (exchange minus this computer), or
  // null when there is nothing to say.
  function clockWarning(offset) {
    if (typeof offset !== 'number' || !Number.isFinite(offset)) return null;
    const n = Math.round(Math.abs(offset));
    if (n <= WARN_ABOVE_SECONDS) return null;
    const rough = roughly(n);
    const way = offset > 0 ? '늦습니다' : '빠릅니다';
    return (
      '컴퓨터 시계가 거래소 시각보다 ' + String(n) + '초' + (rough ? '(' + rough + ')' : '') + ' ' + way +
      ' — 시간 동기화를 켜 주세요. 그동안 Kelvro는 거래소 시각으로 보정해 계속 실행합니다.'
    );
  }

  // What the warning shows for an app state: `keep` while a run holds the
  // engine and the offset cannot be read, so the warning does not blink.
  function clockView(state) {
    if (!state || typeof state !== 'object') return { keep: true };
    const offset = state.clock_offset_seconds;
    if ((offset === null || offset === undefined) && state.state === 'running') return { keep: true };
    return { keep: false, text: clockWarning(offset) };
  }

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = { clockWarning: clockWarning, clockView: clockView, WARN_ABOVE_SECONDS: WARN_ABOVE_SECONDS };
  }
  if (typeof document === 'undefined') return;

  window.kelvroClock = {
    // Called with every app state the operations page receives.
    show: function (state) {
      const el = document.getElementById('clock-warning');
      if (!el) return;
      const view = clockView(state);
      if (view.keep) return;
      el.textContent = view.text || '';
      el.hidden = !view.text;
    },
  };
})();
