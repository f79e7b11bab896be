// The dashboard: its data refreshed in place from the JSON twin, and the job actions, the switch and the
// printer choice made in the background so the owner keeps the place on the page.
(function () {
  "use strict";

  const REFRESH_MS = 4000;
  const DATA_URL = "/admin/api/dashboard_data";
  const SCRIPT_HEADERS = { "X-Requested-With": "XMLHttpRequest" };

  const rows = document.getElementById("job-rows");
  const noJobs = document.getElementById("no-jobs");
  const refreshState = document.getElementById("refresh-state");
  const message = document.getElementById("action-message");
  const autoBox = document.getElementById("auto-approve");
  const mainPrinter = document.getElementById("main-printer");
  const colorPrinter = document.getElementById("color-printer");
  const dialog = document.getElementById("delete-dialog");
  const loadMore = document.getElementById("load-more");

  // The server sends the newest jobs a page at a time; the refresh asks, with the filter the page was
  // opened with, only for what changed since the last answer (its cursor): the rows of jobs added or
  // changed down to the oldest row shown, the jobs that left the list, and the figures when they moved.
  const PAGE_JOBS = 50;
  const filter = new URLSearchParams(window.location.search);
  function dataUrl(extra) {
    const params = new URLSearchParams();
    for (const name of ["status", "q", "payment"]) if (filter.get(name)) params.set(name, filter.get(name));
    for (const [name, value] of Object.entries(extra)) params.set(name, value);
    return DATA_URL + "?" + params.toString();
  }
  function setNext(next) {
    loadMore.hidden = !next;
    loadMore.dataset.before = next ? next.before : "";
    loadMore.dataset.beforeId = next ? next.before_id : "";
  }

  let busy = 0;  // background requests of the owner's own actions; refreshes wait for them
  let timer = null;
  let signedOut = false;
  let cursor = rows.dataset.cursor || "0";  // "0": the whole list
  let refreshing = false, refreshAgain = false;  // one refresh at a time, or answers could land out of order

  // ---- the same texts the server's page shows ----

  function statusLabel(status) {
    if (!status) return "Unknown";
    const words = String(status).replace(/_/g, " ").toLowerCase();
    return words.charAt(0).toUpperCase() + words.slice(1);
  }
  function statusClass(status) {
    return String(status || "").toLowerCase().replace(/_/g, "-");
  }
  function numberText(value) {
    if (typeof value === "number") return String(Math.round(value * 1e6) / 1e6);
    return typeof value === "string" ? value : "–";
  }
  // The names a person reads, in file-list order, as the server gives them in each job's "file_names".
  function shownFileNames(job) {
    return Array.isArray(job.file_names) ? job.file_names : [];
  }
  const SOURCES = { LOCAL: "Walk-in", APP: "App", WHATSAPP: "WhatsApp", CLOUD: "Online" };
  function sourceText(source) {
    return SOURCES[source] || (source ? String(source) : "");
  }
  // The shop's currency as the other pages write it: "KES 12", "₹12", or the plain number.
  const CURRENCY = (document.documentElement.dataset.currency || "").trim();
  function moneyText(value) {
    const number = numberText(value);
    if (!CURRENCY || typeof value !== "number") return number;
    return (/^[A-Za-z]+$/.test(CURRENCY) ? CURRENCY + " " : CURRENCY) + number;
  }
  // A walk-in or app order that the customer has not sent to print yet: no work for the owner. The
  // server answers it in each job's "not_sent".
  function unsent(job) {
    return job.not_sent === true;
  }
  // The customer's figure, and the shop's own beside it when they differ by a cent or more.
  function costCell(job) {
    const td = cell("td", "num cost", "Cost", moneyText(job.cost));
    const shop = job.shop_cost;
    if (typeof shop === "number" && !(typeof job.cost === "number" && Math.abs(job.cost - shop) < 0.005)) {
      const note = el("span", "shop-cost", "shop: " + moneyText(shop));
      note.title = "The customer's page sent the figure above; this is the shop's own, from the job's settings and prices";
      td.append(el("br"), note);
    }
    return td;
  }
  // Paid (how) or Unpaid, and for a finished job still unpaid the counter's one-click buttons; the
  // buttons are forms, as on the server's page.
  const PAYMENT_WORDS = { CASH: "cash", UPI: "UPI", CARD: "card", ONLINE: "online" };
  function paymentCell(job, path) {
    const td = cell("td", "payment", "Payment");
    if (job.paid_at) {
      td.append(el("span", "pay-state paid", "Paid · " + (PAYMENT_WORDS[job.payment_mode] || String(job.payment_mode || ""))));
      return td;
    }
    td.append(el("span", "pay-state unpaid", "Unpaid"));
    if (job.status !== "COMPLETED") return td;
    for (const [mode, text] of [["CASH", "Paid: cash"], ["UPI", "Paid: UPI"]]) {
      const form = el("form", "pay-form");
      form.method = "post";
      form.action = "/admin/mark_paid/" + path;
      const input = el("input");
      input.type = "hidden";
      input.name = "mode";
      input.value = mode;
      const button = el("button", "action pay", text);
      button.type = "submit";
      form.append(input, button);
      td.append(" ", form);
    }
    return td;
  }
  function settingsText(job) {
    return numberText(job.copies) + (job.copies === 1 ? " copy" : " copies") +
      (job.duplex === "DOUBLE" ? " · double-sided" : " · single-sided") +
      " · " + numberText(job.pages_per_sheet) + " per sheet" +
      (job.color_mode === "COLOR" ? " · colour" : " · black & white");
  }
  // The settings in words for screen readers, as short chips for the eye (as the server's page draws them).
  function settingsCell(job) {
    const td = cell("td", "settings", "Settings");
    td.append(el("span", "visually-hidden", settingsText(job)));
    for (const chip of [numberText(job.copies) + "×", job.duplex === "DOUBLE" ? "2-sided" : "1-sided",
      numberText(job.pages_per_sheet) + "/sheet", job.color_mode === "COLOR" ? "Colour" : "B&W"]) {
      const span = el("span", "setting", chip);
      span.setAttribute("aria-hidden", "true");
      td.append(span);
    }
    return td;
  }
  // Stored times are UTC ("2025-01-31 14:05:09.123456"); the owner reads them in local time, always
  // with the day and the time.
  function localTime(stored) {
    if (!stored) return "";
    const date = new Date(String(stored).replace(" ", "T").replace(/(\.\d{3})\d*$/, "$1") + "Z");
    if (isNaN(date)) return String(stored);
    const time = date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
    if (new Date().toDateString() === date.toDateString()) return "Today " + time;
    return date.toLocaleDateString([], { day: "numeric", month: "short", year: "numeric" }) + " " + time;
  }

  // ---- rows ----

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }
  // A table cell that names its column, so that on a phone each job reads as a card.
  function cell(tag, className, label, text) {
    const node = el(tag, className, text);
    node.dataset.label = label;
    return node;
  }
  function link(className, href, text) {
    const a = el("a", "action " + className, text);
    a.href = href;
    return a;
  }

  function rowFor(job) {
    const id = String(job.job_id);
    const path = encodeURIComponent(id);
    const tr = el("tr");
    tr.dataset.jobId = id;
    tr.dataset.created = String(job.created_at || "");

    const status = cell("td", null, "Status");
    const notSent = unsent(job);
    status.append(notSent ? el("span", "badge unsent", "Not sent by the customer yet")
      : el("span", "badge " + statusClass(job.status), statusLabel(job.status)));
    if (Array.isArray(job.printer_problem) && job.printer_problem.length)
      status.append(el("br"), el("span", "job-problem printer-problem", job.printer_problem.join(" · ")));
    if (job.files_missing === true) status.append(el("br"), el("span", "job-problem files-missing", "Files missing"));
    if (job.status === "FAILED" && job.failure_reason) {
      const reason = el("span", "job-problem failure-reason", job.failure_reason);
      reason.title = job.failure_reason;
      status.append(el("br"), reason);
    }

    const jobCell = cell("td", "job", "Job");
    const time = el("time", null, localTime(job.created_at));
    time.dateTime = job.created_at || "";
    const meta = el("span", "muted job-meta", sourceText(job.source) + " · ");
    meta.append(time);
    jobCell.append(el("span", "job-id", id), " ", meta);

    const customer = cell("td", "customer", "Customer");
    customer.append(el("span", "customer-name", job.customer_name || ""));
    if (job.customer_phone) customer.append(" ", el("span", "muted", job.customer_phone));

    const files = cell("td", "files", "Files");
    shownFileNames(job).forEach((name) => files.append(el("span", "file", name)));

    const actions = el("td", "actions");
    const pending = job.status === "PENDING_APPROVAL" && !notSent;
    // A printing job's hand-off is out: approving it waits until the printer has finished.
    if (job.status !== "PRINTING")
      actions.append(link("approve" + (pending ? " primary" : ""), "/admin/approve/" + path, job.status === "COMPLETED" ? "Reprint" : "Approve"));
    actions.append(
      link("reject", "/admin/reject/" + path, "Reject"),
      link("view", "/admin/view_job/" + path, "View"),
      link("print", "/admin/manual_print/" + path, "Print here"),
    );
    // Deleting is the owner's (the server refuses staff too).
    if (document.body.dataset.role === "owner") {
      const del = el("button", "action delete danger", "Delete");
      del.type = "button";
      actions.append(del);
    }

    tr.dataset.status = String(job.status || "");
    tr.dataset.cost = moneyText(job.cost);
    tr.append(status, jobCell, customer, files, settingsCell(job), costCell(job), paymentCell(job, path), actions);
    return tr;
  }

  // The first row in view and where it is on the screen, so that rows added or removed above it do not
  // move what the owner is looking at.
  function anchorRow() {
    for (const tr of rows.children) {
      const top = tr.getBoundingClientRect().top;
      if (top >= 0) return { id: tr.dataset.jobId, top };
    }
    return null;
  }
  function keepAnchor(anchor) {
    if (!anchor || window.scrollY === 0) return;
    const tr = [...rows.children].find((r) => r.dataset.jobId === anchor.id);
    if (tr) window.scrollBy(0, tr.getBoundingClientRect().top - anchor.top);
  }

  // Rows whose job did not change stay the same elements, so focus, hover and selection survive.
  function renderRows(jobs) {
    const anchor = anchorRow();
    const existing = new Map();
    for (const tr of rows.children) existing.set(tr.dataset.jobId, tr);
    let position = 0;
    for (const job of jobs) {
      const signature = JSON.stringify(job);
      let tr = existing.get(String(job.job_id));
      if (!tr || tr.dataset.signature !== signature) {
        const fresh = rowFor(job);
        fresh.dataset.signature = signature;
        if (tr) tr.replaceWith(fresh);
        tr = fresh;
      }
      existing.delete(String(job.job_id));
      if (rows.children[position] !== tr) rows.insertBefore(tr, rows.children[position] || null);
      position++;
    }
    existing.forEach((tr) => tr.remove());
    noJobs.hidden = jobs.length > 0;
    keepAnchor(anchor);
  }

  // Rows newest first as the server lists them: by the stored time's text, then the job number.
  function newerThan(job, tr) {
    const created = String(job.created_at || ""), other = tr.dataset.created || "";
    return created !== other ? created > other : String(job.job_id) > tr.dataset.jobId;
  }

  // Applies what changed: the rows of changed jobs in their places, and the jobs that left the list.
  function applyChanges(changed, removed) {
    const anchor = anchorRow();
    const byId = new Map([...rows.children].map((tr) => [tr.dataset.jobId, tr]));
    for (const id of removed) {
      const tr = byId.get(String(id));
      if (tr) tr.remove();
      byId.delete(String(id));
    }
    for (const job of changed) {
      const signature = JSON.stringify(job);
      const tr = byId.get(String(job.job_id));
      if (tr && tr.dataset.signature === signature) continue;
      const fresh = rowFor(job);
      fresh.dataset.signature = signature;
      if (tr) {
        tr.replaceWith(fresh);  // its time never changes, so neither does its place
      } else {
        rows.insertBefore(fresh, [...rows.children].find((r) => newerThan(job, r)) || null);
      }
      byId.set(String(job.job_id), fresh);
    }
    noJobs.hidden = rows.children.length > 0;
    keepAnchor(anchor);
  }

  // ---- controls ----

  function sameList(select, names) {
    const current = [...select.options].filter((o) => o.dataset.printer !== undefined).map((o) => o.value);
    return current.length === names.length && current.every((n, i) => n === names[i]);
  }

  function fillPrinters(select, printers, selected, emptyLabel) {
    const names = [...printers];
    if (selected && !names.includes(selected)) names.push(selected);
    if (!sameList(select, names) || select.dataset.emptyLabel !== emptyLabel) {
      select.replaceChildren();
      if (emptyLabel) {
        const none = el("option", null, emptyLabel);
        none.value = "";
        if (select === mainPrinter) none.disabled = true;
        select.append(none);
      }
      for (const name of names) {
        const option = el("option", null, printers.includes(name) ? name : name + " (not found)");
        option.value = name;
        option.dataset.printer = "";
        select.append(option);
      }
      select.dataset.emptyLabel = emptyLabel;
    }
    select.value = selected || "";
  }

  function renderControls(data) {
    // A control the owner is using is left alone until the next refresh.
    if (document.activeElement !== autoBox) autoBox.checked = data.auto_approve === true;
    if (document.activeElement !== mainPrinter)
      fillPrinters(mainPrinter, data.printers, data.selected_printer, data.selected_printer ? "" : "Choose a printer…");
    if (document.activeElement !== colorPrinter)
      fillPrinters(colorPrinter, data.printers, data.selected_color_printer, "Same as the main printer");
    showProblem("main-printer-problem", data.printer_problems, data.selected_printer);
    showProblem("color-printer-problem", data.printer_problems, data.selected_color_printer);
  }

  // The chosen printer's problems in words beside it; hidden again once the printer reports none.
  function showProblem(id, problems, printer) {
    const words = (problems && typeof printer === "string" && problems[printer]) || [];
    const span = document.getElementById(id);
    span.textContent = words.join(" · ");
    span.hidden = words.length === 0;
  }

  // The printers' problems with what to do, as the server words them; the list is left alone while unchanged.
  function renderAlerts(alerts) {
    const list = document.getElementById("printer-alerts");
    const signature = JSON.stringify(alerts || []);
    if (list.dataset.signature === signature) return;
    list.dataset.signature = signature;
    list.replaceChildren(...(alerts || []).map((a) => {
      const item = el("li", "alert");
      item.append(el("strong", null, a.printer + ": " + a.problem + "."), " " + a.advice);
      return item;
    }));
  }

  // The latest failed jobs with their reasons, as the server's page draws them.
  function renderFailures(failed) {
    const list = document.getElementById("failure-alerts");
    const signature = JSON.stringify(failed || []);
    if (list.dataset.signature === signature) return;
    list.dataset.signature = signature;
    list.replaceChildren(...(failed || []).map((f) => {
      const item = el("li", "alert failure");
      const head = el("strong");
      const job = el("a", null, "Job " + f.job_id);
      job.href = "/admin/view_job/" + encodeURIComponent(f.job_id);
      head.append(job, (f.customer_name ? " of " + f.customer_name : "") + " failed:");
      const reason = f.failure_reason || "No reason was recorded";
      item.title = reason;
      item.append(head, " ", el("span", "failure-reason", reason));
      return item;
    }));
  }

  // The figures and controls above the list.
  function renderTop(data) {
    document.getElementById("total-revenue").textContent = moneyText(data.total_revenue);
    document.getElementById("total-prints").textContent = String(data.total_prints);
    document.getElementById("today-revenue").textContent = moneyText(data.today_revenue);
    document.getElementById("today-prints").textContent = String(data.today_prints);
    renderAlerts(data.printer_alerts);
    renderFailures(data.failed_jobs);
    const counts = data.status_counts || {};
    document.getElementById("failed-count").textContent = String(counts.FAILED || 0);
    document.getElementById("failed-chip").hidden = !counts.FAILED;
    const notSent = Number(data.unsent_count) || 0;
    document.getElementById("pending-count").textContent = String(Math.max(0, (counts.PENDING_APPROVAL || 0) - notSent));
    document.getElementById("unsent-count").textContent = String(notSent);
    // Its room is kept when empty: the rows below must not move while the owner reads them.
    document.getElementById("unsent-note").classList.toggle("is-empty", notSent === 0);
    document.getElementById("job-count").textContent = String(counts["*"] || 0);
    document.getElementById("shop-id").textContent = data.shop_id === null ? "" : String(data.shop_id);
    renderControls(data);
  }

  // ---- refresh ----

  function showSignedOut() {
    signedOut = true;
    refreshState.replaceChildren("Signed out. ", link("", "/admin/login", "Sign in again"));
    refreshState.classList.add("problem");
  }

  async function refresh() {
    clearTimeout(timer);
    if (signedOut) return;
    if (busy > 0) return schedule();
    if (refreshing) {
      refreshAgain = true;
      return;
    }
    refreshing = true;
    try {
      await askForChanges();
    } finally {
      refreshing = false;
    }
    if (refreshAgain) {
      refreshAgain = false;
      return refresh();
    }
    schedule();
  }
  async function askForChanges() {
    try {
      // Shown down to the Load-more cursor, when there is one; else every job.
      const params = { since: cursor, limit: Math.min(500, Math.max(PAGE_JOBS, rows.children.length)) };
      if (!loadMore.hidden && loadMore.dataset.beforeId) {
        params.oldest = loadMore.dataset.before;
        params.oldest_id = loadMore.dataset.beforeId;
      }
      const response = await fetch(dataUrl(params), { headers: SCRIPT_HEADERS, cache: "no-store" });
      if (response.status === 401) return showSignedOut();
      if (response.status === 400) cursor = "0";  // a cursor it does not take: the whole list next time
      if (!response.ok) throw new Error("status " + response.status);
      const data = await response.json();
      if (data.full) {
        renderTop(data);
        renderRows(data.jobs);
        setNext(data.next);
      } else {
        if (data.status_counts) renderTop(data);
        applyChanges(data.changed, data.removed);
      }
      cursor = data.cursor;
      refreshState.textContent = "Updated " + new Date().toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
      refreshState.classList.remove("problem");
    } catch (error) {
      refreshState.textContent = "Cannot reach the server; trying again…";
      refreshState.classList.add("problem");
    }
  }
  function schedule() {
    clearTimeout(timer);
    if (!signedOut) timer = setTimeout(refresh, REFRESH_MS);
  }

  function say(text, problem) {
    message.textContent = text;
    message.classList.toggle("error", !!problem);
    message.classList.toggle("note", !problem);
    message.hidden = false;
  }

  // Runs one of the owner's actions in the background, then refreshes at once.
  async function act(request, done) {
    busy++;
    try {
      const response = await request();
      if (response.status === 401 || (response.redirected && new URL(response.url).pathname === "/admin/login")) {
        showSignedOut();
        return;
      }
      const isJson = (response.headers.get("Content-Type") || "").includes("application/json");
      const answer = isJson ? await response.json() : null;
      if (!response.ok) throw new Error((answer && (answer.message || answer.error)) || "status " + response.status);
      if (done) say(done(answer), false);
    } catch (error) {
      say("That did not work: " + error.message, true);
    } finally {
      busy--;
      refresh();
    }
  }

  function postForm(url, fields) {
    return fetch(url, {
      method: "POST",
      headers: { ...SCRIPT_HEADERS, "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams(fields),
    });
  }

  // ---- events ----

  rows.addEventListener("click", (event) => {
    const target = event.target.closest(".action");
    if (!target) return;
    const tr = target.closest("tr");
    const id = tr.dataset.jobId;
    if (target.classList.contains("approve") || target.classList.contains("reject")) {
      event.preventDefault();
      const approve = target.classList.contains("approve");
      // Server-drawn rows link to a question page for readers without the script; the action is in data-action.
      const run = () => act(() => fetch(target.dataset.action || target.href, { headers: SCRIPT_HEADERS }),
        () => "Job " + id + (approve ? " approved and queued for printing." : " rejected."));
      const who = tr.querySelector(".customer-name").textContent || "an unnamed customer";
      // Printing a finished job again and turning a job away cannot be undone: ask first.
      if (approve && tr.dataset.status === "COMPLETED") {
        ask("Print job " + id + " again?", "Job " + id + " of " + who + " was already printed. Approving it prints it " +
          "once more and adds its cost (" + tr.dataset.cost + ") to the revenue again.", "Print again", run);
      } else if (!approve) {
        ask("Reject job " + id + "?", "Job " + id + " of " + who + " is not printed, and the customer's page says the " +
          "shop did not accept it. It stays in the list as rejected.", "Reject", run);
      } else {
        run();
      }
    } else if (target.classList.contains("delete")) {
      document.getElementById("delete-job-id").textContent = id;
      document.getElementById("delete-customer").textContent =
        tr.querySelector(".customer-name").textContent || "an unnamed customer";
      dialog.dataset.jobId = id;
      dialog.returnValue = "";
      dialog.showModal();
    }
  });

  // "Paid: cash" / "Paid: UPI": recorded in the background, the row then shows it.
  rows.addEventListener("submit", (event) => {
    const form = event.target.closest(".pay-form");
    if (!form) return;
    event.preventDefault();
    const id = form.closest("tr").dataset.jobId;
    const mode = new FormData(form).get("mode");
    act(() => postForm(form.action, { mode }), () => "Job " + id + " marked paid (" + (PAYMENT_WORDS[mode] || mode) + ").");
  });

  const confirmDialog = document.getElementById("confirm-dialog");
  let confirmed = null;  // what the open question runs on "yes"
  function ask(title, text, yes, then) {
    document.getElementById("confirm-dialog-title").textContent = title;
    document.getElementById("confirm-dialog-text").textContent = text;
    document.getElementById("confirm-dialog-ok").textContent = yes;
    confirmed = then;
    confirmDialog.returnValue = "";
    confirmDialog.showModal();
  }
  confirmDialog.addEventListener("close", () => {
    const then = confirmed;
    confirmed = null;
    if (confirmDialog.returnValue === "confirm" && then) then();
  });

  dialog.addEventListener("close", () => {
    const id = dialog.dataset.jobId;
    if (dialog.returnValue !== "delete" || !id) return;
    act(() => fetch("/admin/delete/" + encodeURIComponent(id), { method: "DELETE", headers: SCRIPT_HEADERS }),
      () => "Job " + id + " deleted.");
  });

  loadMore.addEventListener("click", async () => {
    busy++;
    loadMore.disabled = true;
    try {
      const url = dataUrl({ limit: PAGE_JOBS, before: loadMore.dataset.before, before_id: loadMore.dataset.beforeId });
      const response = await fetch(url, { headers: SCRIPT_HEADERS, cache: "no-store" });
      if (response.status === 401) return showSignedOut();
      if (!response.ok) throw new Error("status " + response.status);
      const data = await response.json();
      for (const job of data.jobs) {
        if (rows.querySelector(`tr[data-job-id="${CSS.escape(String(job.job_id))}"]`)) continue;
        const tr = rowFor(job);
        tr.dataset.signature = JSON.stringify(job);
        rows.append(tr);
      }
      setNext(data.next);
    } catch (error) {
      say("Cannot load more jobs: " + error.message, true);
    } finally {
      busy--;
      loadMore.disabled = false;
    }
  });

  autoBox.addEventListener("change", () => {
    const on = autoBox.checked;
    act(() => postForm("/admin/toggle_auto", on ? { auto: "on" } : {}),
      () => on ? "Auto-approve is on: new jobs print without waiting." : "Auto-approve is off: new jobs wait for you.");
  });
  mainPrinter.addEventListener("change", () => {
    const name = mainPrinter.value;
    act(() => postForm("/admin/change_printer", { printer: name }), () => "Main printer: " + name + ".");
  });
  colorPrinter.addEventListener("change", () => {
    const name = colorPrinter.value;
    act(() => postForm("/admin/change_color_printer", { printer: name }),
      () => name ? "Colour printer: " + name + "." : "Colour jobs now go to the main printer.");
  });
  document.querySelectorAll(".controls form").forEach((form) => form.addEventListener("submit", (e) => e.preventDefault()));

  // The page keeps its place itself (above); the browser's own anchoring would move it a second time.
  document.documentElement.style.overflowAnchor = "none";
  document.querySelectorAll("#job-rows time").forEach((t) => { t.textContent = localTime(t.dateTime); });
  document.addEventListener("visibilitychange", () => { if (!document.hidden) refresh(); });
  refresh();
})();
