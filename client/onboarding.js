// The first-start wizard: workspace folder, the setup run with its progress,
// then consent and completion. Text goes into the page with textContent only.
"use strict";

const $ = (id) => document.getElementById(id);
let polling = null;

async function api(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  let data = null;
  try {
    data = await response.json();
  } catch (e) {
    data = null;
  }
  return { status: response.status, data };
}

function showSteps(setup) {
  const list = $("steps");
  list.replaceChildren();
  for (const step of setup.steps || []) {
    const item = document.createElement("li");
    item.className = "step-" + step.status;
    item.textContent = step.label + " — " + step.status + (step.detail ? ": " + step.detail : "");
    list.appendChild(item);
  }
  $("percent").value = setup.percent || 0;
  $("percent-text").textContent = (setup.percent || 0) + "%";
  $("setup-error").textContent = setup.error || "";
}

// On arrival a node that is already set up goes straight to the app; once
// the wizard runs here, only a finished completion leaves the page (the setup
// run itself marks the node as set up).
async function poll(arriving) {
  const { data } = await api("GET", "/api/onboarding/status");
  if (!data) return;
  if (arriving === true && !data.first_run && !data.setup) {
    window.location.assign("/app/");
    return;
  }
  if (data.setup) {
    showSteps(data.setup);
    if (!data.setup.running) {
      clearInterval(polling);
      polling = null;
      $("start").disabled = false;
      $("complete").disabled = false;
    }
  }
}

async function loadWorkspace() {
  const { data } = await api("GET", "/api/onboarding/workspace");
  if (data && typeof data.path === "string") $("workspace").value = data.path;
}

async function saveWorkspace() {
  const { status, data } = await api("POST", "/api/onboarding/workspace", { path: $("workspace").value });
  if (status === 200 && data && data.ok) {
    $("workspace").value = data.path;
    $("workspace-result").textContent = "Workspace: " + data.path;
    $("start").disabled = false;
  } else {
    $("workspace-result").textContent = "Not saved: " + ((data && (data.error || data.message)) || "HTTP " + status);
  }
}

async function startSetup() {
  $("start").disabled = true;
  await api("POST", "/api/onboarding/start");
  if (!polling) polling = setInterval(poll, 1000);
  poll();
}

async function complete() {
  $("missing").replaceChildren();
  const { status, data } = await api("POST", "/api/onboarding/complete", { ram_consent: $("consent").checked });
  if (status === 200 && data && data.ok) {
    window.location.assign("/app/");
    return;
  }
  $("complete-result").textContent = (data && data.error) || "HTTP " + status;
  if (data && data.need === "shard" && Array.isArray(data.missing)) {
    for (const id of data.missing) {
      const item = document.createElement("li");
      item.textContent = id;
      $("missing").appendChild(item);
    }
  }
}

$("save-workspace").addEventListener("click", saveWorkspace);
$("start").addEventListener("click", startSetup);
$("complete").addEventListener("click", complete);
loadWorkspace();
poll(true);
