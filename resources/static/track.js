// The tracking page: the order's status in plain words, refreshed every few seconds.
(function () {
  "use strict";

  const root = document.getElementById("track-page");
  const jobId = root.dataset.jobId;
  const action = document.getElementById("status-action");
  const cost = document.getElementById("receipt-cost");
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

  // The amount in the shop's currency, as the other pages write it.
  if (cost) {
    const currency = (document.documentElement.dataset.currency || "").trim();
    if (currency) cost.textContent = (/^[A-Za-z]+$/.test(currency) ? currency + " " : currency) + cost.dataset.amount;
  }

  // An order the customer never sent waits for nobody: it says so and leads back to sending it.
  const NOT_SENT = ["waiting", "Not sent yet", () => ["Not sent to print yet",
    "This order has not been sent to print. Choose the settings and send it."]];

  function show(kind, label, main, more) {
    badge.className = "status-badge " + kind;
    badge.textContent = label;
    text.textContent = main;
    detail.textContent = more;
  }

  async function refresh() {
    let next = REFRESH_MS;
    try {
      const response = await fetch("/queue_status/" + encodeURIComponent(jobId), { cache: "no-store" });
      if (response.status === 404) {
        // Asking again would only count as guessing: the server holds back devices that ask for unknown orders.
        next = 0;
        show("problem", "Unknown order", "We could not find this order", "Please check the link or ask at the counter.");
        return;
      }
      if (response.status === 429) {
        next = 1000 * (Number(response.headers.get("Retry-After")) || 60);
        detail.textContent = "Too many requests from this phone; trying again in a moment…";
        return;
      }
      const answer = await response.json();
      // Whether the order was sent is known from when the page was made: sending it leads here anew.
      const unsent = answer.status === "PENDING_APPROVAL" && root.dataset.sent === "false";
      const words = unsent ? NOT_SENT : WORDS[answer.status];
      action.hidden = !unsent;
      if (!words) {
        show("", answer.status, answer.status, "");
      } else {
        const [main, more] = words[2](answer);
        show(words[0], words[1], main, more);
      }
    } catch (error) {
      detail.textContent = "Could not reach the shop's server; trying again…";
    } finally {
      if (next) setTimeout(refresh, next);
    }
  }
  refresh();
})();
