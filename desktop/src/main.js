// The page of both windows: the first-start wizard in the window "wizard", the pairing view in every
// other. It reaches the native side only through the global `tessaron` object that the program
// injects: commands, events, its own window and the folder dialog.
'use strict';

// A code is valid for 10 minutes on the server; renewing after 9 replaces it before it expires.
const TOKEN_REFRESH_MS = 540000;

function $(id) {
    return document.getElementById(id);
}

function invoke(command, args) {
    return window.tessaron.invoke(command, args || {});
}

// A failure's message for the user: the error text the native side sent, or an exception's message.
function messageOf(error) {
    if (error && typeof error === 'object' && 'message' in error) {
        return String(error.message);
    }
    return String(error);
}

// A paragraph in the error style with the text inserted as plain text.
function errorParagraph(text) {
    const p = document.createElement('p');
    p.className = 'error';
    p.textContent = text;
    return p;
}

// The QR code of one view: its box, its text area, its success line and its renewal timer. The
// next renewal is due TOKEN_REFRESH_MS after the latest code was asked for, whatever asked for it
// (the timer, a pairing, a new server).
class QrPanel {
    constructor(box, payload, paired) {
        this.box = box;
        this.payload = payload;
        this.pairedLine = paired;
        this.timer = null;
        this.renewing = false;
        this.due = 0;
        // A hidden page's timers may run late; when it shows again an overdue code goes at once.
        document.addEventListener('visibilitychange', () => {
            if (this.renewing && document.visibilityState === 'visible' && Date.now() >= this.due) {
                this.refresh();
            }
        });
    }

    // Asks for a new code and shows it; gives back the PairingInfo, or nothing when it failed.
    async refresh() {
        this.schedule();
        try {
            const info = await invoke('pairing_start');
            this.showSvg(info.svg);
            this.payload.value = info.payload_json;
            return info;
        } catch (error) {
            console.error('pairing_start failed', error);
            this.box.replaceChildren(errorParagraph(t('qr.unavailable', { message: messageOf(error) })));
            return undefined;
        }
    }

    // The native side's SVG is the one markup from outside the page; it is parsed as SVG, so no
    // HTML can come along with it.
    showSvg(svg) {
        const parsed = new DOMParser().parseFromString(svg, 'image/svg+xml');
        const root = parsed.documentElement;
        if (root.namespaceURI !== 'http://www.w3.org/2000/svg' || root.localName !== 'svg') {
            throw new Error('the QR code is not an SVG document');
        }
        this.box.replaceChildren(document.importNode(root, true));
    }

    // (Re)starts the wait for the next renewal while the renewal runs.
    schedule() {
        if (!this.renewing) {
            return;
        }
        if (this.timer !== null) {
            clearTimeout(this.timer);
        }
        this.due = Date.now() + TOKEN_REFRESH_MS;
        this.timer = setTimeout(() => {
            this.timer = null;
            this.refresh();
        }, TOKEN_REFRESH_MS);
    }

    // Refreshes once and from then on every TOKEN_REFRESH_MS; gives back what the first refresh did.
    start() {
        this.renewing = true;
        return this.refresh();
    }

    stop() {
        this.renewing = false;
        if (this.timer !== null) {
            clearTimeout(this.timer);
            this.timer = null;
        }
        invoke('pairing_stop').catch(() => {});
    }

    // A device has paired with the code on show: say so and show a fresh code for the next one.
    paired(name) {
        this.pairedLine.textContent = t('paired', { name: name });
        this.pairedLine.hidden = false;
        this.refresh();
    }

    // The program has replaced its server, which knows no code shown so far: a fresh one at once.
    reset() {
        if (this.renewing) {
            this.refresh();
        }
    }
}

// The program's word that every code shown so far is void (its server was replaced).
function listenForReset(panel) {
    return window.tessaron.listen('pairing-reset', () => panel.reset());
}

function closeWindow() {
    return Promise.resolve(window.tessaron.close()).catch((error) => console.error('close failed', error));
}

async function runWizard() {
    $('view-wizard').hidden = false;
    const panel = new QrPanel($('wizard-qr'), $('wizard-payload'), $('wizard-paired'));
    const targetDir = $('target-dir');
    const serverName = $('server-name');
    const errorLine = $('wizard-error');
    const next = $('wizard-next');

    function showError(text) {
        errorLine.textContent = text;
        errorLine.hidden = text === '';
    }

    const defaults = await invoke('wizard_defaults');
    targetDir.value = defaults.target_dir;
    serverName.value = defaults.server_name;

    $('pick-dir').addEventListener('click', async () => {
        try {
            const chosen = await window.tessaron.openFolderDialog({
                defaultPath: targetDir.value,
                title: t('wizard.pick_title'),
            });
            if (typeof chosen === 'string') {
                targetDir.value = chosen;
            }
        } catch (error) {
            showError(messageOf(error));
        }
    });

    next.addEventListener('click', async () => {
        showError('');
        next.disabled = true;
        try {
            await invoke('wizard_finish', {
                targetDir: targetDir.value,
                serverName: serverName.value,
                dayFolders: $('day-folders').checked,
            });
            $('wizard-step-1').hidden = true;
            $('wizard-step-2').hidden = false;
            const first = $('wizard-steps-1');
            first.classList.remove('active');
            first.classList.add('finished');
            first.querySelector('.step-mark').textContent = '✓';
            $('wizard-steps-2').classList.add('active');
            panel.start();
        } catch (error) {
            showError(messageOf(error));
        } finally {
            next.disabled = false;
        }
    });

    for (const id of ['wizard-later', 'wizard-done']) {
        $(id).addEventListener('click', () => {
            panel.stop();
            closeWindow();
        });
    }

    await window.tessaron.listen('server-event', (event) => {
        const payload = event && event.payload;
        if (payload && payload.event === 'device_paired') {
            panel.paired(payload.display_name);
            $('wizard-later').hidden = true;
            $('wizard-done').hidden = false;
        }
    });
    await listenForReset(panel);
}

// Fills the device list afresh from the native side.
async function renderDevices() {
    const devices = await invoke('list_devices');
    const list = $('device-list');
    list.replaceChildren();
    if (!Array.isArray(devices) || devices.length === 0) {
        const none = document.createElement('li');
        none.className = 'muted none';
        none.textContent = t('devices.none');
        list.append(none);
        return;
    }
    for (const device of devices) {
        const item = document.createElement('li');
        item.className = 'device';
        const text = document.createElement('span');
        text.className = 'device-text';
        const name = document.createElement('strong');
        name.textContent = device.display_name;
        const meta = document.createElement('span');
        meta.className = 'muted';
        meta.textContent = t('devices.meta', { folder: device.folder_name, date: formatDate(device.paired_at) });
        text.append(name, meta);
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.className = 'link danger';
        remove.textContent = t('devices.remove');
        remove.addEventListener('click', async () => {
            remove.disabled = true;
            try {
                await invoke('remove_device', { fingerprint: device.fingerprint });
            } catch (error) {
                console.error('remove_device failed', error);
            }
            await renderDevices();
        });
        item.append(text, remove);
        list.append(item);
    }
}

async function runPairing() {
    $('view-pair').hidden = false;
    const panel = new QrPanel($('pair-qr'), $('pair-payload'), $('pair-paired'));

    $('pair-close').addEventListener('click', () => {
        panel.stop();
        closeWindow();
    });
    $('pair-open-folder').addEventListener('click', () => {
        invoke('open_target_folder').catch(() => {});
    });
    $('pair-open-logs').addEventListener('click', () => {
        invoke('open_log_folder').catch(() => {});
    });

    const info = await panel.start();
    if (info) {
        $('pair-server-name').textContent = info.server_name;
    }

    await renderDevices();

    const statusLine = $('pair-status');
    statusLine.textContent = statusText(await invoke('get_status'));
    await window.tessaron.listen('status', (event) => {
        statusLine.textContent = statusText(event && event.payload);
    });

    await window.tessaron.listen('server-event', (event) => {
        const payload = event && event.payload;
        if (payload && payload.event === 'device_paired') {
            panel.paired(payload.display_name);
            renderDevices().catch((error) => console.error('list_devices failed', error));
        }
    });
    await listenForReset(panel);

    await runLayoutSwitch();
}

async function runLayoutSwitch() {
    const radios = Array.from(document.querySelectorAll('input[name="layout"]'));
    const result = $('layout-result');
    const config = await invoke('get_config');
    let current = config && config.day_folders === true ? 'day' : 'month';

    function select(value) {
        for (const radio of radios) {
            radio.checked = radio.value === value;
        }
    }
    function showResult(text, failed) {
        result.textContent = text;
        result.classList.toggle('failed', failed);
        result.hidden = false;
    }
    select(current);

    for (const radio of radios) {
        radio.addEventListener('change', async () => {
            if (!radio.checked || radio.value === current) {
                return;
            }
            const wanted = radio.value;
            for (const r of radios) {
                r.disabled = true;
            }
            showResult(t('layout.working'), false);
            try {
                const report = await invoke('set_folder_layout', { dayFolders: wanted === 'day' });
                current = wanted;
                let text = t('layout.result', {
                    moved: report.moved,
                    unchanged: report.unchanged,
                    missing: report.missing,
                });
                if (report.errors !== 0) {
                    text += t('layout.errors', { errors: report.errors });
                }
                showResult(text + '.', false);
            } catch (error) {
                showResult(t('error', { message: messageOf(error) }), true);
                select(current);
            } finally {
                for (const r of radios) {
                    r.disabled = false;
                }
            }
        });
    }
}

async function startPage() {
    let label = '';
    try {
        label = window.tessaron.label;
    } catch (error) {
        label = '';
    }
    if (typeof label !== 'string' || label === '') {
        label = location.hash.replace(/^#/, '') || 'pair';
    }

    let locale = 'en';
    try {
        locale = await invoke('get_locale');
    } catch (error) {
        locale = 'en';
    }
    applyLanguage(locale);

    try {
        if (label === 'wizard') {
            await runWizard();
        } else {
            await runPairing();
        }
    } catch (error) {
        console.error(error);
        document.body.prepend(errorParagraph(t('error', { message: messageOf(error) })));
    }
}

if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', startPage);
} else {
    startPage();
}
