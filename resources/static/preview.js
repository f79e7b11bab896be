// The preview page: page thumbnails to pick from, the print settings, the cost, and the submission.
(function () {
  "use strict";

  const Pages = window.TintoraPages;
  const { money } = Pages;

  const root = document.getElementById("preview-page");
  const jobId = root.dataset.jobId;
  const prices = { BW: Number(root.dataset.bwPrice), COLOR: Number(root.dataset.colorPrice) };
  const perPage = root.dataset.colourPricing === "per_page";
  const filesBox = document.getElementById("files");
  const loading = document.getElementById("loading");
  const loadingText = document.getElementById("loading-text");
  const previewError = document.getElementById("preview-error");
  const settings = document.getElementById("settings");
  const copiesInput = document.getElementById("copies");
  const ppsSelect = document.getElementById("pages-per-sheet");
  const costBox = document.getElementById("cost");
  const formulaBox = document.getElementById("formula");
  const submitButton = document.getElementById("submit");
  const submitError = document.getElementById("submit-error");
  const submitNote = document.getElementById("submit-note");

  let files = [];  // {file_index, file_name, total_pages, pages, selected: Set, leftOut}

  // What the customer chose before: the order's stored settings once it was sent, or what this browser
  // kept of a choice not sent yet, while the stored one it started from is still the job's.
  const chosen = JSON.parse(root.dataset.chosen || "{}");
  const draftKey = "tintora-preview:" + jobId;
  function readDraft() {
    try {
      const draft = JSON.parse(window.localStorage.getItem(draftKey) || "null");
      return draft && draft.stored_at === chosen.stored_at ? draft : null;
    } catch (error) {
      return null;  // storage turned off: the stored settings are all there is
    }
  }
  const start = readDraft() || chosen;
  function keepDraft(body) {
    try {
      window.localStorage.setItem(draftKey, JSON.stringify({ ...body, stored_at: chosen.stored_at }));
    } catch (error) {
      // Private browsing may refuse storage; the choice then lasts as long as the page.
    }
  }
  function dropDraft() {
    try {
      window.localStorage.removeItem(draftKey);
    } catch (error) {
      // nothing kept
    }
  }
  function applyStart() {
    const copiesChosen = Number(start.copies);
    if (Number.isInteger(copiesChosen) && copiesChosen >= 1 && copiesChosen <= 999) copiesInput.value = copiesChosen;
    for (const name of ["color_mode", "duplex"]) {
      const input = document.querySelector('input[name="' + name + '"][value="' + start[name] + '"]');
      if (input) input.checked = true;
    }
    if ([...ppsSelect.options].some((o) => o.value === String(start.pages_per_sheet))) ppsSelect.value = String(start.pages_per_sheet);
  }
  function startChoice(f) {
    const map = start.selected_pages_map && typeof start.selected_pages_map === "object" ? start.selected_pages_map : {};
    return Pages.storedChoice(map[String(f.file_index)], f.total_pages);
  }

  function choice(name) {
    return document.querySelector('input[name="' + name + '"]:checked').value;
  }
  function copies() {
    return Pages.copiesOf(copiesInput);
  }

  // Our formula, shared with the owner's job page.
  function quote() {
    return Pages.quote(files, Number(ppsSelect.value), copies(), choice("color_mode"), prices, perPage);
  }

  // The settings as /start_print and /api/quote take them.
  function settingsBody(q) {
    return { job_id: jobId, ...Pages.settingsOf(files, q, choice("duplex")) };
  }

  const showServerCost = Pages.serverCostShower(costBox);

  function updateCost() {
    const q = quote();
    costBox.textContent = money(q.total);
    formulaBox.textContent = Pages.formulaText(q);
    if (files.length && !Pages.emptySelectionMessage(files)) showServerCost(settingsBody(q));
    if (files.length) keepDraft(settingsBody(q));
    const refusal = Pages.emptySelectionMessage(files);
    submitError.textContent = refusal;
    submitError.hidden = !refusal;
    submitButton.disabled = Boolean(refusal);
  }

  let shown = 0;  // images that came (or could not) since the cards were built
  let rendered = false;  // /generate_preview has answered
  function renderFiles() {
    shown = 0;
    filesBox.replaceChildren(...files.map((file) => Pages.fileBlock(file, updateCost)));
    showLoading();
  }

  // The status stays until every page has its image, so what the page says is ready is on screen.
  function showLoading() {
    const total = files.reduce((n, f) => n + f.total_pages, 0);
    loadingText.textContent = "Preparing page previews… " + shown + " of " + total + " ready";
    if (rendered && shown >= total) loading.hidden = true;
  }
  function imageSettled() {
    shown += 1;
    showLoading();
  }

  // A file's card; the choice made of it so far stays (a file whose page count changed starts afresh).
  function cardOf(f, earlier, count) {
    const same = earlier && earlier.total_pages === f.total_pages;
    const choice = same ? { selected: earlier.selected, leftOut: earlier.leftOut } : startChoice(f);
    return { ...f, sizes: same ? earlier.sizes : f.sizes, pages: [], onImage: imageSettled, leavable: count > 1, ...choice };
  }

  // Builds the file cards on the first answer that lists the files, then only brings in the images
  // written since; a selection made meanwhile stays.
  function adopt(answerFiles) {
    const same = files.length === answerFiles.length && files.every((f, i) =>
      f.file_index === answerFiles[i].file_index && f.total_pages === answerFiles[i].total_pages);
    if (!same) {
      files = answerFiles.map((f) => cardOf(f, files.find((e) => e.file_index === f.file_index), answerFiles.length));
      renderFiles();
    }
    answerFiles.forEach((f, i) => f.pages.forEach((url, page) => {
      if (files[i].pages[page] !== url) Pages.showPage(files[i], page, url);
    }));
    // The colour of the pages comes with the rendering's own answer.
    answerFiles.forEach((f, i) => {
      if (Array.isArray(f.colour_pages)) {
        files[i].colour_pages = f.colour_pages;
        Pages.markColour(files[i]);
      }
    });
  }

  // While the previews are rendered, the pages already written, first pages first. Ends when the
  // rendering answers, or at the first refusal (the rendering's own answer then says what is wrong).
  async function followProgress(done) {
    const url = "/preview/" + encodeURIComponent(jobId) + "/progress";
    while (!done.settled) {
      await new Promise((resolve) => setTimeout(resolve, 400));
      if (done.settled) return;
      let answer;
      try {
        const response = await fetch(url);
        if (!response.ok) return;
        answer = await response.json();
      } catch (error) {
        continue;  // a lost poll; the next one or the rendering's answer brings the pages
      }
      if (!done.settled && answer.rendering && Array.isArray(answer.files) && answer.files.length) adopt(answer.files);
    }
  }

  // Refusals said in the customer's words; any other carries the server's reason (a page limit, a damaged file).
  const PREVIEW_REFUSALS = {
    "Job not found": "This order no longer exists.",
    "Documents removed": "Your documents were removed for privacy after the order was finished.",
  };

  async function loadPreviews() {
    const done = { settled: false };
    // With the files laid out, their thumbnails come by themselves; the rendering's end says the rest.
    if (!files.length) followProgress(done);
    try {
      const response = await fetch("/generate_preview", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ job_id: jobId }),
      });
      const answer = await response.json().catch(() => ({}));
      done.settled = true;
      if (!response.ok) throw new Error(PREVIEW_REFUSALS[answer.error]
        || "Your documents could not be previewed. " + (answer.message || answer.error || ""));
      rendered = true;
      adopt(answer.files);
      settings.hidden = false;
      document.getElementById("checkout").hidden = false;
      updateCost();
      showLoading();
    } catch (error) {
      done.settled = true;
      // Pages shown so far belong to an order that cannot be printed as it is.
      files = [];
      settings.hidden = true;
      renderFiles();
      // The server's messages need not end a sentence; the advice that follows is one of its own.
      const said = error.message.trim();
      previewError.textContent = said + (/[.!?]$/.test(said) ? "" : ".") + " Please ask at the counter or upload the files again.";
      previewError.hidden = false;
      loading.hidden = true;
    }
  }

  async function submit() {
    const q = quote();
    const body = { ...settingsBody(q), cost: q.total };
    submitButton.disabled = true;
    submitError.hidden = true;
    try {
      const response = await fetch("/start_print", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      const answer = await response.json().catch(() => ({}));
      if (answer.message === "Job submitted") {
        dropDraft();  // the job keeps what was sent
        window.location.href = "/track/" + encodeURIComponent(jobId);
      } else if (answer.message === "Already submitted") {
        dropDraft();  // what was sent before stands; a later change cannot be sent
        submitNote.textContent = "This order was already sent to print. Taking you to its status…";
        submitNote.hidden = false;
        setTimeout(() => { window.location.href = "/track/" + encodeURIComponent(jobId); }, 1500);
      } else {
        throw new Error(answer.error || answer.message || "The order could not be sent.");
      }
    } catch (error) {
      submitError.textContent = error.message + " Please try again.";
      submitError.hidden = false;
      submitButton.disabled = false;
    }
  }

  document.getElementById("bw-price-label").textContent = "(" + money(prices.BW) + " a page)";
  document.getElementById("color-price-label").textContent = "(" + money(prices.COLOR) + " a page)";
  document.getElementById("copies-down").addEventListener("click", () => { copiesInput.value = Math.max(1, copies() - 1); updateCost(); });
  document.getElementById("copies-up").addEventListener("click", () => { copiesInput.value = Math.min(999, copies() + 1); updateCost(); });
  copiesInput.addEventListener("input", updateCost);
  ppsSelect.addEventListener("change", updateCost);
  document.querySelectorAll('input[name="color_mode"], input[name="duplex"]').forEach((i) => i.addEventListener("change", updateCost));
  submitButton.addEventListener("click", submit);
  // The bar stays in view at the bottom; whatever takes the focus scrolls clear of it.
  const checkout = document.getElementById("checkout");
  new ResizeObserver(() => {
    document.documentElement.style.setProperty("--checkout-height", checkout.offsetHeight + "px");
  }).observe(checkout);
  applyStart();
  // The files as the server laid them out: their places and thumbnails come before any rendering, and
  // the settings above them with nothing left to move them.
  loading.hidden = false;
  const outline = JSON.parse(root.dataset.outline || "[]");
  if (outline.length) {
    files = outline.map((f) => cardOf(f, null, outline.length));
    renderFiles();
    settings.hidden = false;
  }
  loadPreviews();
})();
