// Shows the lock state and the caller's role; polls every 2 s.
async function refresh() {
  try {
    const lock = await (await fetch("/api/lock_status")).json();
    document.getElementById("lock").textContent = lock.locked ? "locked (insert both USB keys)" : "unlocked";
    const role = document.getElementById("role");
    if (role && !lock.locked) {
      const auth = await (await fetch("/api/authority")).json();
      role.textContent = auth.tier || "unknown";
    }
  } catch (e) {
    document.getElementById("lock").textContent = "node not reachable";
  }
}
refresh();
setInterval(refresh, 2000);
