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
    button.disabled = files.length === 0;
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

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (files.length === 0) return;
    files.forEach((e) => { e.error = ""; });
    render();
    const data = new FormData();
    if (nameInput.value.trim() !== "") data.append("customer_name", nameInput.value.trim());
    files.forEach((e) => data.append("files", e.file, e.file.name));

    const request = new XMLHttpRequest();
    request.open("POST", "/local_upload");
    request.responseType = "json";
    request.upload.addEventListener("progress", (e) => {
      if (!e.lengthComputable) return;
      const percent = Math.round((e.loaded / e.total) * 100);
      progressBar.style.width = percent + "%";
      progressText.textContent = percent < 100 ? "Uploading… " + percent + "%" : "Preparing your files…";
    });
    request.addEventListener("load", () => {
      const answer = request.response || {};
      if (request.status === 200 && answer.job_id) {
        progressText.textContent = "Done — opening the preview…";
        window.location.href = "/preview/" + encodeURIComponent(answer.job_id);
        return;
      }
      progress.hidden = true;
      button.disabled = false;
      if (request.status === 413) showError("These files are too large to upload together.");
      else showServerError(answer);
    });
    request.addEventListener("error", () => {
      progress.hidden = true;
      button.disabled = false;
      showError("The upload could not reach the shop's server. Please check the Wi-Fi and try again.");
    });
    progress.hidden = false;
    progressBar.style.width = "0";
    progressText.textContent = "Uploading…";
    button.disabled = true;
    request.send(data);
  });

  render();
})();
