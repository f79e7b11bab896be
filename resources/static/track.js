// The tracking page: the order's status in plain words, refreshed every few seconds.
(function () {
  "use strict";

  const jobId = document.getElementById("track-page").dataset.jobId;
  const badge = document.getElementById("status-badge");
  const text = document.getElementById("status-text");
  const detail = document.getElementById("status-detail");
  const REFRESH_MS = 3000;

  function queuedText(answer) {
    if (answer.position === null) return ["In the print queue", ""];
    if (answer.jobs_ahead === 0) return ["Next to print", "Your order is at the front of the queue."];
    return ["In queue — " + answer.jobs_ahead + " ahead",
            answer.jobs_ahead === 1 ? "One order is ahead of yours." : answer.jobs_ahead + " orders are ahead of yours."];
  }

  const WORDS = {
    PENDING_APPROVAL: ["waiting", "Waiting", () => ["Waiting for approval", "The shop will check your order shortly."]],
    PENDING: ["waiting", "Waiting", () => ["Waiting for the shop", "The shop will send your order to print."]],
    QUEUED: ["queued", "In queue", queuedText],
    PRINTING: ["printing", "Printing", () => ["Printing now", "Your pages are coming out of the printer."]],
    COMPLETED: ["done", "Done", () => ["Done", "Your order is printed. Please collect it at the counter."]],
    FAILED: ["problem", "Failed", () => ["Printing failed", "Please ask at the counter."]],
    REJECTED: ["problem", "Rejected", () => ["Rejected", "The shop did not accept this order. Please ask at the counter."]],
  };

  function show(kind, label, main, more) {
    badge.className = "status-badge " + kind;
    badge.textContent = label;
    text.textContent = main;
    detail.textContent = more;
  }

  async function refresh() {
    try {
      const response = await fetch("/queue_status/" + encodeURIComponent(jobId), { cache: "no-store" });
      if (response.status === 404) {
        show("problem", "Unknown order", "We could not find this order", "Please check the link or ask at the counter.");
        return;
      }
      const answer = await response.json();
      const words = WORDS[answer.status];
      if (!words) {
        show("", answer.status, answer.status, "");
      } else {
        const [main, more] = words[2](answer);
        show(words[0], words[1], main, more);
      }
    } catch (error) {
      detail.textContent = "Could not reach the shop's server; trying again…";
    } finally {
      setTimeout(refresh, REFRESH_MS);
    }
  }
  refresh();
})();
