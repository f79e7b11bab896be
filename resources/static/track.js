// The tracking page: the order's status in plain words, refreshed every few seconds.
(function () {
  "use strict";

  const root = document.getElementById("track-page");
  const jobId = root.dataset.jobId;
  const action = document.getElementById("status-action");
  const badge = document.getElementById("status-badge");
  const text = document.getElementById("status-text");
  const detail = document.getElementById("status-detail");
  const steps = document.getElementById("progress-steps");
  const totals = {
    pay: document.getElementById("total-pay"),
    paid: document.getElementById("total-paid"),
    upi: document.getElementById("upi-pay"),
    unpriced: document.getElementById("total-unpriced"),
    nothing: document.getElementById("total-nothing"),
  };
  const priced = root.dataset.priced === "true";
  const REFRESH_MS = 3000;

  // "Paper jam, Out of paper" -> "The printer needs attention: paper jam, out of paper".
  function problemText(problem) {
    const words = problem.split(", ").map((w) => w.charAt(0).toLowerCase() + w.slice(1));
    return "The printer needs attention: " + words.join(", ") + ". Your order prints as soon as it is fixed.";
  }

  function queuedText(answer) {
    if (answer.printer_problem) return ["In the print queue", problemText(answer.printer_problem)];
    if (answer.position === null) return ["In the print queue", ""];
    if (answer.jobs_ahead === 0) return ["Next to print", "Your order is at the front of the queue."];
    return ["In queue — " + answer.jobs_ahead + " ahead",
            answer.jobs_ahead === 1 ? "One order is ahead of yours." : answer.jobs_ahead + " orders are ahead of yours."];
  }

  // Each status: the badge's look and words, the sentences, the step reached (-1: none shown), what to pay.
  const WORDS = {
    PENDING_APPROVAL: ["waiting", "Waiting", () => ["Waiting for approval", "The shop will check your order shortly."], 0],
    PENDING: ["waiting", "Waiting", () => ["Waiting for the shop", "The shop will send your order to print."], 0],
    QUEUED: ["queued", "In queue", queuedText, 1],
    PRINTING: ["printing", "Printing", () => ["Printing now", "Your pages are coming out of the printer."], 2],
    COMPLETED: ["done", "Ready", () => ["Ready to collect", "Your order is printed. Please collect it at the counter."], 3],
    FAILED: ["problem", "Failed", () => ["Printing failed",
      "Something went wrong at the shop's printer or with a file, so your order was not printed and there is nothing to pay. Please ask at the counter: the shop can tell you what happened and print it again, or ask you to send the file again."], -1],
    REJECTED: ["problem", "Rejected", () => ["Rejected",
      "The shop did not accept this order, so there is nothing to pay. Please ask at the counter why, or send your files again."], -1],
  };
  // The hand-off could not reach the shop's print system: the job goes out when it answers again.
  const WAITING_FOR_PRINT_SYSTEM = ["waiting", "Waiting", () => ["Printing: waiting for the print system",
    "The shop's print system is not answering yet; your order goes to the printer as soon as it does."], 2];
  // A printer that reports a problem keeps a printing job waiting: saying it is coming out would be untrue.
  const WAITING_FOR_PRINTER = ["waiting", "Waiting", (answer) => ["Waiting for the printer", problemText(answer.printer_problem)], 2];

  // An order the customer never sent waits for nobody: it says so and leads back to sending it.
  const NOT_SENT = ["waiting", "Not sent yet", () => ["Not sent to print yet",
    "This order has not been sent to print. Choose the settings and send it."], 0];

  function show(kind, label, main, more) {
    badge.className = "status-badge " + kind;
    badge.textContent = label;
    text.textContent = main;
    detail.textContent = more;
  }

  function showSteps(reached) {
    if (!steps) return;
    steps.hidden = reached < 0;
    steps.querySelectorAll("li").forEach((step, i) => {
      step.classList.toggle("done", i < reached || (reached === 3 && i === 3));
      if (i === reached) step.setAttribute("aria-current", "step");
      else step.removeAttribute("aria-current");
    });
  }

  // Once the shop marks the order paid, nothing is asked of the customer any more.
  let paid = root.dataset.paid === "true";
  function showTotal(turnedAway) {
    if (!totals.pay) return;
    totals.pay.hidden = turnedAway || !priced || paid;
    totals.paid.hidden = turnedAway || !priced || !paid;
    if (totals.upi) totals.upi.hidden = turnedAway || paid;
    totals.unpriced.hidden = turnedAway || priced;
    totals.nothing.hidden = !turnedAway;
  }

  function wordsFor(answer) {
    // Whether the order was sent is known from when the page was made: sending it leads here anew.
    if (answer.status === "PENDING_APPROVAL" && root.dataset.sent === "false") return NOT_SENT;
    if (answer.status === "PRINTING" && answer.waiting_for_print_system === true) return WAITING_FOR_PRINT_SYSTEM;
    if (answer.status === "PRINTING" && answer.printer_problem) return WAITING_FOR_PRINTER;
    return WORDS[answer.status];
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
      if (typeof answer.paid === "boolean") paid = answer.paid;
      const words = wordsFor(answer);
      action.hidden = words !== NOT_SENT;
      if (!words) {
        show("", answer.status, answer.status, "");
      } else {
        const [main, more] = words[2](answer);
        show(words[0], words[1], main, more);
        showSteps(words[3]);
        showTotal(words[3] < 0);
      }
    } catch (error) {
      detail.textContent = "Could not reach the shop's server; trying again…";
    } finally {
      if (next) setTimeout(refresh, next);
    }
  }
  refresh();
})();
