// The preview page: page thumbnails to pick from, the print settings, the cost, and the submission.
(function () {
  "use strict";

  const Pages = window.TintoraPages;
  const { money } = Pages;

  const root = document.getElementById("preview-page");
  const jobId = root.dataset.jobId;
  const prices = { BW: Number(root.dataset.bwPrice), COLOR: Number(root.dataset.colorPrice) };
  const filesBox = document.getElementById("files");
  const loading = document.getElementById("loading");
  const previewError = document.getElementById("preview-error");
  const settings = document.getElementById("settings");
  const copiesInput = document.getElementById("copies");
  const ppsSelect = document.getElementById("pages-per-sheet");
  const costBox = document.getElementById("cost");
  const formulaBox = document.getElementById("formula");
  const submitButton = document.getElementById("submit");
  const submitError = document.getElementById("submit-error");
  const submitNote = document.getElementById("submit-note");

  let files = [];  // {file_index, file_name, total_pages, pages, selected: Set}

  function choice(name) {
    return document.querySelector('input[name="' + name + '"]:checked').value;
  }
  function copies() {
    return Pages.copiesOf(copiesInput);
  }

  // Our formula, shared with the owner's job page.
  function quote() {
    return Pages.quote(files, Number(ppsSelect.value), copies(), choice("color_mode"), prices);
  }

  function updateCost() {
    const q = quote();
    costBox.textContent = money(q.total);
    formulaBox.textContent = Pages.formulaText(q);
    const refusal = Pages.emptySelectionMessage(files);
    submitError.textContent = refusal;
    submitError.hidden = !refusal;
    submitButton.disabled = Boolean(refusal);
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
      if (!response.ok) throw new Error(answer.error === "Job not found"
        ? "This order no longer exists." : "Your documents could not be previewed. " + (answer.message || ""));
      files = answer.files.map((f) => ({ ...f, selected: new Set(f.pages.map((_, i) => i)) }));
      renderFiles();
      settings.hidden = false;
      document.getElementById("checkout").hidden = false;
      updateCost();
    } catch (error) {
      previewError.textContent = error.message.trim() + " Please ask at the counter or upload the files again.";
      previewError.hidden = false;
    } finally {
      loading.hidden = true;
    }
  }

  async function submit() {
    const q = quote();
    const body = {
      job_id: jobId,
      copies: copies(),
      duplex: choice("duplex"),
      pages_per_sheet: q.perSheet,
      color_mode: q.mode,
      selected_pages_map: Pages.selectionMap(files),
      cost: q.total,
    };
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
        window.location.href = "/track/" + encodeURIComponent(jobId);
      } else if (answer.message === "Already submitted") {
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
  loadPreviews();
})();
