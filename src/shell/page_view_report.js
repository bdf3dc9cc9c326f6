// Injected only by builds with the test hooks, when MURMLET_TRACE_PAGE_VIEWS=1: tells the shell
// what the page shows, so that a test reads the page itself (its data-page, its state and its
// text as a person would read it) rather than counting the pixels of a screenshot.
//
// Shortly after the document changes, the shell receives one message on the channel
// "murmletPageView": { page, area, text, focus, focusCount }, where `page` is the data-page of the
// page area (null before a page shows), `area` its class list ("page-area starting" while the
// frame starts), `text` the rendered text of the whole document, `focus` the text of the control
// that has the keyboard focus (its label's text for a box or a field, its aria-label for an icon
// button; empty when none has it) and
// `focusCount` the number of focus moves so far, so that a test walking the page with the
// keyboard sees every move, even onto a control with the same text, and the move that takes the
// focus out of the page (a Tab past its last control): the test then knows that its key has been
// handled, instead of guessing so from a quiet while. An unchanged view is not sent again.
(() => {
  "use strict";
  const channel = window.webkit?.messageHandlers?.murmletPageView;
  if (!channel) return;

  let last = null;
  let scheduled = false;
  let focusCount = 0;

  function focusText() {
    const element = document.activeElement;
    if (!element || element === document.body) return "";
    const label = element.closest("label");
    if (label) return label.innerText?.trim() ?? "";
    return element.getAttribute("aria-label") ?? element.innerText?.trim() ?? "";
  }

  function report() {
    scheduled = false;
    const area = document.querySelector("main.page-area");
    const view = JSON.stringify({
      page: area?.dataset.page ?? null,
      area: area?.className ?? null,
      text: document.body?.innerText ?? "",
      focus: focusText(),
      focusCount,
    });
    if (view === last) return;
    last = view;
    channel.postMessage(view).catch(() => {});
  }

  // One report for a burst of changes: a page that renders in several steps is read once it
  // has made them, and once the frame that shows them has been drawn (the task after the
  // animation frame), so that a screenshot taken on the report shows what it tells.
  function schedule() {
    if (scheduled) return;
    scheduled = true;
    window.setTimeout(() => window.requestAnimationFrame(() => window.setTimeout(report, 0)), 50);
  }

  new MutationObserver(schedule).observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
  });
  document.addEventListener("focusin", () => {
    focusCount += 1;
    schedule();
  });
  // A focus that goes to nothing in the page: the page gave the focus back to the window.
  document.addEventListener("focusout", (event) => {
    if (event.relatedTarget !== null) return;
    focusCount += 1;
    schedule();
  });
  schedule();
})();
