// The walk-in upload page: choose files, upload them with progress, then go on to the preview.
(function () {
  "use strict";

  const input = document.getElementById("file-input");
  // The server names what it takes: office documents only where it can convert them.
  const ACCEPTED = input.accept.split(",").filter((a) => a.startsWith("."));
  const NOT_ACCEPTED = input.dataset.formats
    ? "This file type cannot be printed here. Please use one of: " + input.dataset.formats + "."
    : "This file type cannot be printed here. Please use PDF, PNG or JPEG.";
  const dropZone = document.getElementById("drop-zone");
  const list = document.getElementById("file-list");
  const form = document.getElementById("upload-form");
  const button = document.getElementById("upload-button");
  const nameInput = document.getElementById("customer-name");
  const progress = document.getElementById("progress");
  const progressBar = document.getElementById("progress-bar");
  const progressText = document.getElementById("progress-text");
  const formError = document.getElementById("form-error");
  const cancelButton = document.getElementById("cancel-button");
  // The server's limit for one upload, checked here first so a phone does not send 600 MB for nothing.
  const MAX_BYTES = Number(form.dataset.maxBytes) || 0;
  const MAX_TEXT = form.dataset.maxText || "";
  let request = null;  // the upload under way

  let files = [];  // {file, error}

  function formatSize(bytes) {
    if (bytes < 1024) return bytes + " B";
    if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + " KB";
    return (bytes / (1024 * 1024)).toFixed(1) + " MB";
  }

  // The name the server stores a file under, so that its error can be shown beside the right file.
  function safeName(name) {
    let base = name.split(/[\\/]/).pop().replace(/\s+/g, "_").replace(/[^A-Za-z0-9_.-]/g, "");
    return base.replace(/^[._]+|[._]+$/g, "");
  }

  function extensionOf(name) {
    const dot = name.lastIndexOf(".");
    return dot > 0 ? name.slice(dot).toLowerCase() : "";
  }

  function render() {
    list.replaceChildren();
    files.forEach((entry, index) => {
      const item = document.createElement("li");
      item.className = "file-item" + (entry.error ? " has-error" : "");
      const name = document.createElement("span");
      name.className = "file-name";
      name.textContent = entry.file.name;
      const size = document.createElement("span");
      size.className = "file-size";
      size.textContent = formatSize(entry.file.size);
      const remove = document.createElement("button");
      remove.type = "button";
      remove.className = "remove";
      remove.setAttribute("aria-label", "Remove " + entry.file.name);
      remove.textContent = "\u2715";
      remove.addEventListener("click", () => {
        files.splice(index, 1);
        render();
      });
      item.append(name, remove, size);
      if (entry.error) {
        const error = document.createElement("span");
        error.className = "file-error";
        error.textContent = entry.error;
        item.append(error);
      }
      list.append(item);
    });
    // A marked file must go first: the upload would only be refused again.
    button.disabled = files.length === 0 || files.some((e) => e.error) || request !== null;
    button.textContent = files.length > 1 ? "Upload " + files.length + " files" : "Upload";
  }

  function addFiles(chosen) {
    for (const file of chosen) {
      const known = ACCEPTED.includes(extensionOf(file.name));
      files.push({file, error: known ? "" : NOT_ACCEPTED});
    }
    formError.hidden = true;
    render();
  }

  function showError(message) {
    formError.textContent = message;
    formError.hidden = false;
  }

  // Puts the server's explanation next to the file it concerns, or above the button.
  function showServerError(answer) {
    const text = answer.details || answer.error || "The upload failed.";
    const target = answer.file_name !== undefined
      ? files.find((e) => safeName(e.file.name) === answer.file_name) : undefined;
    if (target) {
      target.error = text;
      render();
      showError("Please remove or replace the marked file and try again.");
    } else {
      showError(text);
    }
  }

  input.addEventListener("change", () => {
    addFiles(input.files);
    input.value = "";
  });
  ["dragenter", "dragover"].forEach((type) => dropZone.addEventListener(type, (event) => {
    event.preventDefault();
    dropZone.classList.add("dragging");
  }));
  ["dragleave", "drop"].forEach((type) => dropZone.addEventListener(type, (event) => {
    event.preventDefault();
    dropZone.classList.remove("dragging");
  }));
  dropZone.addEventListener("drop", (event) => addFiles(event.dataTransfer.files));

  function finished() {
    request = null;
    progress.hidden = true;
    render();
  }

  cancelButton.addEventListener("click", () => {
    if (!request) return;
    request.abort();
    finished();
    showError("Upload cancelled. Nothing was sent to the shop.");
  });

  // The button waits for files (without the script it is always on, and the server says what is missing).
  button.disabled = true;
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (files.length === 0 || files.some((e) => e.error) || request) return;
    const total = files.reduce((sum, e) => sum + e.file.size, 0);
    if (MAX_BYTES && total > MAX_BYTES) {
      showError("These files are too large to upload: at most " + MAX_TEXT + " together, and they are " +
        formatSize(total) + ". Remove some, then upload the rest.");
      return;
    }
    formError.hidden = true;
    const data = new FormData();
    if (nameInput.value.trim() !== "") data.append("customer_name", nameInput.value.trim());
    files.forEach((e) => data.append("files", e.file, e.file.name));

    request = new XMLHttpRequest();
    request.open("POST", "/local_upload");
    request.responseType = "json";
    request.upload.addEventListener("progress", (e) => {
      if (!e.lengthComputable) return;
      const percent = Math.round((e.loaded / e.total) * 100);
      progressBar.value = percent;
      progressText.textContent = percent < 100 ? "Uploading… " + percent + "%" : "Preparing your files…";
    });
    const sent = request;
    sent.addEventListener("load", () => {
      const answer = sent.response || {};
      if (sent.status === 200 && answer.job_id) {
        progressText.textContent = "Done — opening the preview…";
        cancelButton.hidden = true;
        window.location.href = "/preview/" + encodeURIComponent(answer.job_id);
        return;
      }
      finished();
      if (sent.status === 413) showError("These files are too large to upload: at most " + MAX_TEXT + " together.");
      else showServerError(answer);
    });
    sent.addEventListener("error", () => {
      finished();
      showError("The upload could not reach the shop's server. Please check the Wi-Fi and try again.");
    });
    progress.hidden = false;
    cancelButton.hidden = false;
    progressBar.value = 0;
    progressText.textContent = "Uploading…";
    sent.send(data);
    render();
  });

  render();
})();
