const PERMISSIONS_FILE = "permissions/main.json";

async function start() {
  const status = document.getElementById("status");
  try {
    const settings = await window.halvern.invoke("get_settings");
    status.textContent = `Provider: ${settings.provider} · model: ${settings.model}`;
    window.halvern.ready(true);
  } catch (error) {
    const banner = document.createElement("div");
    banner.className = "banner";
    banner.textContent = `Halvern could not reach its own backend: ${error instanceof Error ? error.message : String(error)}. If this is a development build, check ${PERMISSIONS_FILE}.`;
    document.body.prepend(banner);
    window.halvern.ready(false, String(error));
  }
}

start();

