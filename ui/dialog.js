// The page's own yes/no question in a <dialog>: what the key discard and the
// run review share. Only the accept button answers yes; its cancel button,
// Escape and any other close answer no. Each question is answered once.
'use strict';

(function () {
  // Opens `dialog` (modal, the focus on `cancel`, the safe answer) and
  // returns { answer: a promise of true/false, answered(): whether it is in }.
  function ask(dialog, accept, cancel) {
    let done = false;
    let settle = null;
    const answer = new Promise(function (resolve) {
      settle = resolve;
    });
    function finish(yes) {
      if (done) return;
      done = true;
      accept.removeEventListener('click', onAccept);
      cancel.removeEventListener('click', onCancel);
      dialog.removeEventListener('close', onCancel);
      if (dialog.open) dialog.close();
      settle(yes);
    }
    function onAccept() {
      finish(true);
    }
    function onCancel() {
      finish(false);
    }
    accept.addEventListener('click', onAccept);
    cancel.addEventListener('click', onCancel);
    dialog.addEventListener('close', onCancel);
    dialog.showModal();
    cancel.focus();
    return {
      answer: answer,
      answered: function () {
        return done;
      },
    };
  }

  if (typeof window !== 'undefined') window.kelvroAsk = ask;
  if (typeof module !== 'undefined') module.exports = { ask };
})();
