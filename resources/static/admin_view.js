// The job's page: its documents page by page, its print settings open to editing with the shop's cost,
// and edit-and-approve in the background.
(function () {
  "use strict";

  const Pages = window.TintoraPages;
  const { money } = Pages;

  const root = document.getElementById("view-page");
  if (!root) return;
  const jobId = root.dataset.jobId;
  const prices = { BW: Number(root.dataset.bwPrice), COLOR: Number(root.dataset.colorPrice) };
  const perPage = root.dataset.colourPricing === "per_page";
  const filesBox = document.getElementById("files");
  const loading = document.getElementById("loading");
  const previewError = document.getElementById("preview-error");
  const copiesInput = document.getElementById("copies");
  const ppsSelect = document.getElementById("pages-per-sheet");
  const costBox = document.getElementById("cost");
  const formulaBox = document.getElementById("formula");
  const saveButton = document.getElementById("save");
  const saveError = document.getElementById("save-error");
  const saveNote = document.getElementById("save-note");
  const priceInput = document.getElementById("price");
  const priceReset = document.getElementById("price-reset");

  let files = [];  // {file_index, file_name, total_pages, pages, selected: Set}
  let loaded = false;
  let handSet = false;  // the owner typed the price: it is kept and sent, whatever the settings cost

  function choice(name) {
    const checked = document.querySelector('input[name="' + name + '"]:checked');
    return checked ? checked.value : null;
  }
  function copies() {
    return Pages.copiesOf(copiesInput);
  }
  function check(name, value, fallback) {
    const inputs = [...document.querySelectorAll('input[name="' + name + '"]')];
    (inputs.find((i) => i.value === value) || inputs.find((i) => i.value === fallback)).checked = true;
  }

  // The stored selection: an absent key, null or an empty list means every page, false a file left out.
  function storedSelection() {
    try {
      const map = JSON.parse(root.dataset.selectedPages || "{}");
      return map && typeof map === "object" && !Array.isArray(map) ? map : {};
    } catch {
      return {};
    }
  }

  // The customer's formula, shared with the preview page.
  function quote() {
    return Pages.quote(files, Number(ppsSelect.value), copies(), choice("color_mode"), prices, perPage);
  }

  // The settings as edit-and-approve takes them; without "cost" the job costs the shop's figure.
  function settingsBody(q) {
    return Pages.settingsOf(files, q, choice("duplex"));
  }

  // The shop's figure fills the price field until the owner types one.
  function showShopPrice(cost) {
    if (!handSet) priceInput.value = Number.isInteger(cost) ? String(cost) : cost.toFixed(2);
  }
  const showServerCost = Pages.serverCostShower(costBox, showShopPrice);

  // The price typed by hand as a number, null when none is typed, or NaN when it is no price.
  function handPrice() {
    if (!handSet) return null;
    const text = priceInput.value.trim();
    return /^\d{1,6}(\.\d{1,2})?$/.test(text) ? Number(text) : NaN;
  }

  function updateCost() {
    if (!loaded) return;
    const q = quote();
    costBox.textContent = money(q.total);
    showShopPrice(q.total);
    formulaBox.textContent = Pages.formulaText(q);
    if (files.length && !Pages.emptySelectionMessage(files)) showServerCost({ job_id: jobId, ...settingsBody(q) });
    const refusal = Pages.emptySelectionMessage(files);
    saveError.textContent = refusal;
    saveError.hidden = !refusal;
    saveButton.disabled = Boolean(refusal);
  }

  function renderFiles() {
    filesBox.replaceChildren(...files.map((file) => Pages.fileBlock(file, updateCost)));
  }

  async function loadPreviews() {
    try {
      const response = await fetch("/generate_preview", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ job_id: jobId }),
      });
      const answer = await response.json().catch(() => ({}));
      // A refusal (400, page limits) says what is wrong in plain words, and so does a job whose documents were
      // removed for privacy (410); any other failure is a missing or damaged file.
      if (response.status === 400 && answer.error) throw new Error(answer.error + ".");
      if (response.status === 410 && answer.message) throw new Error(answer.message + ".");
      if (!response.ok || !Array.isArray(answer.files))
        throw new Error("The job's documents could not be opened: a file is missing or damaged" +
          (answer.message && /\(([^)]+)\)/.test(answer.message) ? " (" + answer.message.match(/\(([^)]+)\)/)[1] + ")" : "") +
          ". Ask the customer to send it again, or reject the job.");
      const stored = storedSelection();
      files = answer.files.map((f) => ({
        ...f, ...Pages.storedChoice(stored[String(f.file_index)], f.total_pages), leavable: answer.files.length > 1,
      }));
      loaded = true;
      renderFiles();
      updateCost();
    } catch (error) {
      previewError.textContent = error.message + " Without the pages the cost cannot be worked out.";
      previewError.hidden = false;
    } finally {
      loading.hidden = true;
    }
  }

  async function save() {
    const q = quote();
    const body = settingsBody(q);
    const price = handPrice();
    if (Number.isNaN(price)) {
      saveError.textContent = "Not saved: the price must be a number of at least 0 with at most 2 decimals, such as 12 or 12.50.";
      saveError.hidden = false;
      return;
    }
    if (price !== null) body.cost = price;
    saveButton.disabled = true;
    saveError.hidden = true;
    saveNote.hidden = true;
    try {
      const response = await fetch("/admin/update_and_approve/" + encodeURIComponent(jobId), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Requested-With": "XMLHttpRequest" },
        body: JSON.stringify(body),
      });
      const answer = await response.json().catch(() => ({}));
      if (response.status === 401) throw new Error("You were signed out. Sign in again and retry.");
      if (!response.ok || answer.success !== true)
        throw new Error("the settings could not be stored and the job queued" +
          (answer.error ? " (" + answer.error + ")" : "") + ". Check the settings and try again; the details are in logs/app.log.");
      saveNote.textContent = "Saved and approved: the job is queued for printing at " +
        (price !== null ? money(price) : costBox.textContent) + ".";
      saveNote.hidden = false;
      const badge = document.getElementById("status-badge");
      badge.dataset.status = "QUEUED";
      paintBadge();
      const pendingNote = document.getElementById("pending-note");
      if (pendingNote) pendingNote.hidden = true;
    } catch (error) {
      saveError.textContent = "Not saved: " + error.message;
      saveError.hidden = false;
    } finally {
      saveButton.disabled = false;
    }
  }

  function paintBadge() {
    const badge = document.getElementById("status-badge");
    const status = badge.dataset.status || "";
    const words = status.replace(/_/g, " ").toLowerCase();
    badge.textContent = words ? words.charAt(0).toUpperCase() + words.slice(1) : "Unknown";
    badge.className = "badge " + status.toLowerCase().replace(/_/g, "-");
  }

  // The stored settings fill the form; a pages-per-sheet value outside the usual ones is kept as it is.
  copiesInput.value = String(Math.max(1, parseInt(root.dataset.copies, 10) || 1));
  check("color_mode", root.dataset.colorMode, "BW");
  check("duplex", root.dataset.duplex, "SINGLE");
  const pps = String(parseInt(root.dataset.pagesPerSheet, 10) || 1);
  if (![...ppsSelect.options].some((o) => o.value === pps)) ppsSelect.append(new Option(pps, pps));
  ppsSelect.value = pps;
  document.querySelectorAll("time[datetime]").forEach((t) => {
    const date = new Date(t.dateTime.replace(" ", "T").replace(/(\.\d{3})\d*$/, "$1") + "Z");
    if (!isNaN(date)) t.textContent = date.toLocaleString();
  });
  paintBadge();

  copiesInput.addEventListener("input", updateCost);
  ppsSelect.addEventListener("change", updateCost);
  document.querySelectorAll('input[name="color_mode"], input[name="duplex"]').forEach((i) => i.addEventListener("change", updateCost));
  saveButton.addEventListener("click", save);
  priceInput.addEventListener("input", () => {
    handSet = true;
    priceReset.hidden = false;
  });
  priceReset.addEventListener("click", () => {
    handSet = false;
    priceReset.hidden = true;
    updateCost();
  });
  loadPreviews();
})();
