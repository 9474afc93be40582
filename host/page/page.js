// The control page: the sync server's switch and state, and a console for
// every method the host has bound. Plain script, no framework; it talks only
// to the host that served it.
"use strict";

(() => {
    const API_PATH = "/api";
    const METHODS_PATH = "/methods";
    const SERVER_API = "ORVA.ZEF.Server";
    const SERVER_VERSION = "1";
    const POLL_MS = 2000;
    const HTTP_UNAUTHORIZED = 401;
    // The token arrives in the address's fragment, which no request carries;
    // the page keeps it in its tab's session storage, which no other origin
    // (another port included) can read, and sends it only as a header.
    const TOKEN_KEY = "zefhost-token";
    const FRAGMENT_TOKEN = /^#token=([A-Za-z0-9._~+\/-]+)$/;
    const ACTIVITY_WORDS = Object.freeze({ idle: "Idle", syncing: "Syncing", unknown: "Unknown" });

    const byId = (id) => document.getElementById(id);
    const toggle = byId("enable");
    const stateBadge = byId("state");
    const refusalBox = byId("refusal");

    // The last state the server reported; null until read, or when a read failed.
    let reported = null;
    let readFailure = "";
    let changing = false;
    let accessLost = false;
    // Which module's file serves each API, from the method list: an error
    // code of a module's own is shown with the module that answered it.
    const moduleOfApi = new Map();
    // Whether a loaded module serves the switch's API; until the method list
    // says otherwise the page assumes so, as it cannot tell before.
    let serverServed = true;

    // Takes a token from the address into session storage and out of the
    // address bar (and so out of the history and of any bookmark).
    function takeTokenFromAddress() {
        const match = FRAGMENT_TOKEN.exec(location.hash);
        if (location.hash !== "") {
            history.replaceState(null, "", location.pathname);
        }
        if (match) {
            sessionStorage.setItem(TOKEN_KEY, match[1]);
        }
    }

    function storedToken() {
        return sessionStorage.getItem(TOKEN_KEY) ?? "";
    }

    // Every call carries the token as its bearer header and nothing else:
    // the browser holds no cookie for the host, so there is nothing it
    // would add to a request that another page makes.
    async function post(path, pairs) {
        let response;
        try {
            response = await fetch(path, {
                method: "POST",
                body: new URLSearchParams(pairs),
                headers: storedToken() === "" ? {} : { Authorization: `Bearer ${storedToken()}` },
                credentials: "omit",
                cache: "no-store",
            });
        } catch (fault) {
            return { status: 0, text: "", envelope: null };
        }
        const text = await response.text();
        let envelope = null;
        try {
            envelope = JSON.parse(text);
        } catch (fault) {
            envelope = null;
        }
        if (response.status === HTTP_UNAUTHORIZED) {
            // Opened without a token (a host under --no-auth needs none,
            // so the first call tells), or with one the host no longer has.
            if (storedToken() === "") {
                askForToken();
            } else {
                showAccessLost();
            }
        }
        return { status: response.status, text, envelope };
    }

    // What a failed call to `api` means: the code's sentence for that API,
    // or which module answered a code of its own; and the data its handler
    // gave, which may say what to do.
    function failureOf(result, api) {
        if (result.status === 0) {
            return "The host does not answer. Is zefhost still running?";
        }
        const error = result.envelope?.error;
        const code = error?.code;
        if (code === undefined) {
            return `The host's reply could not be read (HTTP status ${result.status}).`;
        }
        const sentence = errorSentence(code, api);
        const words = sentence !== null
            ? `Error ${code}: ${sentence}`
            : `Error ${code} from ${moduleOfApi.get(api) ?? api}: a code of the module's own, ` +
              "which its documentation explains.";
        return error.data === undefined || error.data === null
            ? words : `${words} Data: ${JSON.stringify(error.data)}`;
    }

    function showAccessLost() {
        if (accessLost) {
            return;
        }
        sessionStorage.removeItem(TOKEN_KEY);
        const notice = byId("access");
        notice.textContent =
            "The host refused this page's token: a restarted host has a new one. " +
            "Paste the address from its first line below.";
        notice.hidden = false;
        askForToken();
    }

    // The paste form: takes the whole first line, its address, or the token.
    function askForToken() {
        if (accessLost) {
            return;
        }
        accessLost = true;
        byId("token-form").hidden = false;
        byId("token-entry").addEventListener("submit", (event) => {
            event.preventDefault();
            const text = byId("token-text").value.trim();
            const found = /#token=([A-Za-z0-9._~+\/-]+)\s*$/.exec(text);
            const token = found ? found[1] : text;
            if (!/^[A-Za-z0-9._~+\/-]+$/.test(token)) {
                byId("token-problem").textContent =
                    "That is not a token: paste the address from the host's first line.";
                return;
            }
            sessionStorage.setItem(TOKEN_KEY, token);
            location.reload();
        });
        byId("token-text").focus();
    }

    function onOff(enabled) {
        return enabled ? "on" : "off";
    }

    // --- what a screen reader hears ----------------------------------------

    // Live regions speak when their text changes; the state is re-read every
    // 2 s, so text is written only when it differs, and an unchanged state
    // or an unchanged failure is not announced again.
    function setText(element, text) {
        if (element.textContent !== text) {
            element.textContent = text;
        }
    }

    // While the state is unknown the disabled switch is described by that
    // (and by why); otherwise by a current refusal, if there is one.
    function describeSwitch(known) {
        let ids = "";
        if (!known && !changing) {
            ids = "state read-failure";
        } else if (!refusalBox.hidden && refusalBox.dataset.earlier !== "true") {
            ids = "refusal";
        }
        if (ids === "") {
            toggle.removeAttribute("aria-describedby");
        } else if (toggle.getAttribute("aria-describedby") !== ids) {
            toggle.setAttribute("aria-describedby", ids);
        }
    }

    // A refusal shown before the state was lost described a server that may
    // have changed since: it stays, marked as earlier, without being
    // announced again.
    function markRefusalEarlier() {
        if (refusalBox.hidden || refusalBox.dataset.earlier === "true") {
            return;
        }
        refusalBox.removeAttribute("role");
        refusalBox.dataset.earlier = "true";
        const title = byId("refusal-title");
        title.textContent = `Earlier: ${title.textContent}`;
    }

    // A new outcome is current again and is announced.
    function showCurrentRefusal() {
        delete refusalBox.dataset.earlier;
        refusalBox.setAttribute("role", "alert");
        refusalBox.hidden = false;
    }

    function render() {
        const known = reported !== null;
        toggle.disabled = !known && !changing;
        toggle.checked = known && reported.enable === true;
        let state = "unknown";
        let words = readFailure ? "State unknown" : "Not read yet";
        if (changing) {
            state = "changing";
            words = "Switching…";
        } else if (known) {
            state = onOff(reported.enable);
            words = reported.enable ? "On" : "Off";
        }
        stateBadge.dataset.state = state;
        setText(stateBadge, words);
        describeSwitch(known);

        byId("multi-client").textContent = !known
            ? "–"
            : reported.is_multi_client ? "Supported (several source clients)" : "Not supported";
        byId("activity").textContent = !known
            ? "–"
            : reported.enable ? ACTIVITY_WORDS[reported.status] ?? ACTIVITY_WORDS.unknown
            : "None while the server is off";
        setText(byId("read-failure"), readFailure ? `Reading the state failed. ${readFailure}` : "");
        byId("read-at").textContent = known && !readFailure
            ? `State read at ${new Date().toLocaleTimeString()}; read again every 2 s.` : "";
    }

    async function refresh() {
        const result = await post(API_PATH, [
            ["api", SERVER_API], ["version", SERVER_VERSION], ["method", "get"],
        ]);
        if (result.envelope?.success === true) {
            reported = result.envelope.data;
            readFailure = "";
        } else {
            reported = null;
            readFailure = failureOf(result, SERVER_API);
            markRefusalEarlier();
        }
        render();
    }

    async function poll() {
        if (!changing) {
            await refresh();
        }
        if (!accessLost) {
            setTimeout(poll, POLL_MS);
        }
    }

    function showOutcome(wanted, result) {
        if (result.envelope?.success === true) {
            refusalBox.hidden = true;
            return;
        }
        byId("refusal-title").textContent = `Switching ${onOff(wanted)} was refused`;
        byId("refusal-sentence").textContent = failureOf(result, SERVER_API);
        byId("refusal-after").textContent = reported === null
            ? "The server's state could not be read afterwards."
            : `Afterwards the sync server is ${onOff(reported.enable)}.`;
        showCurrentRefusal();
    }

    // The switch shows what the server reports: a click asks for a change,
    // and the answer and the state read after it decide what it shows.
    toggle.addEventListener("change", async () => {
        const wanted = toggle.checked;
        if (changing) {
            render();
            return;
        }
        changing = true;
        toggle.setAttribute("aria-busy", "true");
        render();
        const result = await post(API_PATH, [
            ["api", SERVER_API], ["version", SERVER_VERSION], ["method", "set"],
            ["enable", String(wanted)],
        ]);
        await refresh();
        changing = false;
        toggle.removeAttribute("aria-busy");
        showOutcome(wanted, result);
        render();
    });

    // --- API console -------------------------------------------------------

    const methodSelect = byId("method");
    const paramRows = byId("params");

    // Each row's value field and Remove button are named after the row's
    // parameter, so that a list of buttons does not read "Remove, Remove".
    function nameParamRow(row) {
        const name = row.querySelector(".param-name").value.trim();
        row.querySelector(".remove-param").setAttribute("aria-label",
            name ? `Remove parameter ${name}` : "Remove unnamed parameter");
        row.querySelector(".param-value").setAttribute("aria-label",
            name ? `Value of parameter ${name} (JSON text)` : "Parameter value (JSON text)");
    }

    // Focus stays in the list: on the next row, else the one before, else
    // the fresh empty row that takes the last one's place.
    function removeParamRow(row) {
        const neighbour = row.nextElementSibling ?? row.previousElementSibling;
        row.remove();
        const next = neighbour ?? addParamRow();
        next.querySelector(".param-name").focus();
    }

    function addParamRow(name = "", value = "") {
        const row = byId("param-row").content.firstElementChild.cloneNode(true);
        const nameField = row.querySelector(".param-name");
        nameField.value = name;
        row.querySelector(".param-value").value = value;
        nameField.addEventListener("input", () => nameParamRow(row));
        row.querySelector(".remove-param").addEventListener("click", () => removeParamRow(row));
        nameParamRow(row);
        paramRows.append(row);
        return row;
    }

    function moduleName(path) {
        return path.split("/").pop() || path;
    }

    async function loadMethods() {
        const result = await post(METHODS_PATH, []);
        methodSelect.replaceChildren();
        if (accessLost) {
            return [];  // the token form says what to do
        }
        if (result.envelope?.success !== true) {
            byId("reply-summary").textContent =
                `The method list could not be read. ${failureOf(result, "")}`;
            return [];
        }
        const methods = result.envelope.data.methods;
        const groups = new Map();
        serverServed = methods.some((entry) =>
            entry.api === SERVER_API && String(entry.version) === SERVER_VERSION &&
            entry.method === "get");
        for (const entry of methods) {
            const label = moduleName(entry.module);
            moduleOfApi.set(entry.api, label);
            if (!groups.has(label)) {
                const group = document.createElement("optgroup");
                group.label = label;
                groups.set(label, group);
                methodSelect.append(group);
            }
            const option = document.createElement("option");
            option.value = JSON.stringify([entry.api, entry.version, entry.method]);
            option.textContent = `${entry.api} v${entry.version} ${entry.method}`;
            groups.get(label).append(option);
        }
        return [...groups.keys()];
    }

    byId("add-param").addEventListener("click", () => {
        addParamRow().querySelector(".param-name").focus();
    });

    byId("console-form").addEventListener("submit", async (event) => {
        event.preventDefault();
        if (methodSelect.value === "") {
            return;
        }
        const [api, version, method] = JSON.parse(methodSelect.value);
        const pairs = [["api", api], ["version", String(version)], ["method", method]];
        for (const row of paramRows.children) {
            const name = row.querySelector(".param-name").value.trim();
            if (name !== "") {
                pairs.push([name, row.querySelector(".param-value").value]);
            }
        }
        const send = byId("send");
        const summary = byId("reply-summary");
        // The summary is a status region: "Sending" then the outcome, so
        // that the same outcome twice is still announced twice.
        summary.textContent = `Sending ${api} v${version} ${method}…`;
        summary.classList.remove("error");
        send.disabled = true;
        const result = await post(API_PATH, pairs);
        send.disabled = false;
        const reply = byId("reply");
        const success = result.envelope?.success === true;
        summary.textContent = success
            ? `${api} v${version} ${method}: success (HTTP ${result.status}).`
            : `${api} v${version} ${method}: ${failureOf(result, api)}`;
        summary.classList.toggle("error", !success);
        reply.textContent = result.envelope !== null
            ? JSON.stringify(result.envelope, null, 2)
            : result.text;
        // A console call may have switched the server.
        if (serverServed) {
            await refresh();
        }
    });

    // With no module serving the switch's API there is nothing to read or
    // switch: the panel shrinks to the one line that says so, and the page
    // does not ask again.
    function showNoServer() {
        toggle.disabled = true;
        stateBadge.dataset.state = "unknown";
        setText(stateBadge, "Not served");
        byId("server-panel").hidden = true;
        byId("no-server").hidden = false;
        toggle.setAttribute("aria-describedby", "no-server");
    }

    async function start() {
        takeTokenFromAddress();
        addParamRow();
        render();
        const modules = await loadMethods();
        if (accessLost) {
            return;  // the token form waits for the operator
        }
        if (serverServed) {
            await poll();
        } else {
            showNoServer();
        }
        if (accessLost) {
            return;
        }
        byId("host-line").textContent = modules.length > 0
            ? `Host ${location.host} · modules ${modules.join(", ")}`
            : `Host ${location.host}`;
        document.title = `zefhost at ${location.host}`;
        document.body.dataset.ready = "true";
    }

    start();
})();
