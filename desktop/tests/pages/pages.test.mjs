// The two windows' page in Debian's Chromium, against a stand-in for the program's native side.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { decodeQr, launchBrowser, openPage, PAGES_DIR, pairingInfo, screenshot, startPageServer } from './harness.mjs';

const KEYS = [
    'wizard.title', 'wizard.subtitle', 'steps.target', 'steps.phone', 'wizard.where', 'wizard.where_hint',
    'wizard.target', 'wizard.pick', 'wizard.pick_title', 'wizard.server_name', 'advanced', 'wizard.day_folders',
    'wizard.day_folders_hint', 'next', 'wizard.connect', 'wizard.connect_hint', 'qr.label', 'qr.fallback',
    'wizard.later', 'done', 'wizard.background_hint', 'pair.title', 'pair.hint', 'layout.title', 'layout.month',
    'layout.day', 'layout.hint', 'layout.working', 'layout.result', 'layout.errors', 'devices.title',
    'devices.none', 'devices.meta', 'devices.remove', 'devices.hint', 'logs', 'logs.title', 'open_folder',
    'close', 'status.starting', 'status.ready', 'status.receiving', 'status.error', 'error', 'qr.unavailable',
    'paired',
];

const DEVICES = [
    { fingerprint: 'fp-pixel', display_name: 'Pixel <b>8</b> & <img src=x onerror=alert(1)>', folder_name: 'Pixel-8', paired_at: '2026-02-26T14:04:00Z' },
    { fingerprint: 'fp-anna', display_name: 'iPhone von Anna', folder_name: 'iPhone-von-Anna', paired_at: '2026-03-01T08:30:00Z' },
];

const DEFAULTS = { target_dir: '/home/anna/Pictures/Tessaron', server_name: 'Wohnzimmer-PC', configured: false };

const CODES = [pairingInfo(1), pairingInfo(2), pairingInfo(3), pairingInfo(4)];

function answers(overrides = {}) {
    return Object.assign({
        get_locale: { ok: 'en' },
        wizard_defaults: { ok: DEFAULTS },
        wizard_finish: { ok: null },
        pairing_stop: { ok: null },
        list_devices: { ok: DEVICES },
        remove_device: { ok: true },
        get_status: { ok: { state: 'ready', device: null, percent: null, message: null } },
        get_config: { ok: { target_dir: '/home/anna/Pictures/Tessaron', server_name: 'Wohnzimmer-PC', day_folders: false } },
        open_target_folder: { ok: null },
        open_log_folder: { ok: null },
    }, overrides);
}

// The table's texts as the page itself holds them.
async function strings(page) {
    return page.evaluate(() => STRINGS);
}

async function visible(page, selector) {
    return page.locator(selector).isVisible();
}

let server;
let browser;

before(async () => {
    server = await startPageServer();
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await server?.close();
});

describe('text table', () => {
    test('both languages map the same 46 keys in the table order, none empty', async () => {
        const view = await openPage(browser, server, { label: 'pair', codes: CODES, answers: answers() });
        const table = await strings(view.page);
        assert.deepEqual(Object.keys(table), ['en', 'de']);
        assert.deepEqual(Object.keys(table.en), KEYS);
        assert.deepEqual(Object.keys(table.de), KEYS);
        for (const lang of ['en', 'de']) {
            for (const key of KEYS) {
                assert.ok(table[lang][key].length > 0, `${lang} ${key}`);
            }
        }
        assert.equal(table.en['status.receiving'], 'Receiving from {device} … {percent} %');
        assert.equal(table.de['paired'], '✓ „{name}“ ist jetzt verbunden. Die erste Sicherung startet auf dem Handy – am Ladekabel geht es schneller.');
        assert.ok(table.en['devices.meta'].startsWith(' → folder “'));
        await view.close();
    });

    test('the markup names 33 keys and the English texts stand in it as loaded', async () => {
        const html = readFileSync(join(PAGES_DIR, 'index.html'), 'utf8');
        const named = new Set([...html.matchAll(/data-i18n(?:-html|-title|-label)?="([^"]+)"/g)].map((m) => m[1]));
        assert.equal(named.size, 33);
        for (const key of named) {
            assert.ok(KEYS.includes(key), key);
        }
        const view = await openPage(browser, server, { label: 'pair', codes: CODES, answers: answers() });
        const table = await strings(view.page);
        // Before the language is applied, the markup's own texts are the English ones.
        const fresh = await browser.newPage();
        await fresh.route('**/main.js', (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
        await fresh.goto(server.url);
        const texts = await fresh.evaluate(() => [...document.querySelectorAll('[data-i18n]')].map((e) => [e.dataset.i18n, e.textContent]));
        for (const [key, text] of texts) {
            assert.equal(text, table.en[key], key);
        }
        assert.equal(await fresh.title(), 'Tessaron');
        assert.equal(await fresh.evaluate(() => document.documentElement.lang), 'en');
        await fresh.close();
        await view.close();
    });
});

describe('views by label and language', () => {
    const rows = [
        { name: 'wizard in English', label: 'wizard', locale: 'en', lang: 'en', view: 'wizard' },
        { name: 'wizard in German', label: 'wizard', locale: 'de', lang: 'de', view: 'wizard' },
        { name: 'pairing window in English', label: 'pair', locale: 'en', lang: 'en', view: 'pair' },
        { name: 'pairing window in German', label: 'pair', locale: 'de', lang: 'de', view: 'pair' },
        { name: 'another label shows the pairing view', label: 'main', locale: 'de', lang: 'de', view: 'pair' },
        { name: 'an unknown language gives English', label: 'wizard', locale: 'fr', lang: 'en', view: 'wizard' },
        { name: 'a failed get_locale gives English', label: 'pair', locale: null, lang: 'en', view: 'pair' },
    ];
    for (const row of rows) {
        test(row.name, async () => {
            const locale = row.locale === null ? { error: 'boom' } : { ok: row.locale };
            const view = await openPage(browser, server, { label: row.label, codes: CODES, answers: answers({ get_locale: locale }) });
            const { page } = view;
            const shown = row.view === 'wizard' ? '#view-wizard' : '#view-pair';
            const other = row.view === 'wizard' ? '#view-pair' : '#view-wizard';
            await page.locator(shown).waitFor({ state: 'visible' });
            assert.equal(await visible(page, other), false);
            assert.equal(await page.evaluate(() => document.documentElement.lang), row.lang);
            assert.equal(await page.evaluate(() => LANG), row.lang);
            const table = (await strings(page))[row.lang];
            const texts = await page.evaluate(() => ({
                text: [...document.querySelectorAll('[data-i18n]')].map((e) => [e.dataset.i18n, e.textContent]),
                html: [...document.querySelectorAll('[data-i18n-html]')].map((e) => [e.dataset.i18nHtml, e.innerHTML]),
                title: [...document.querySelectorAll('[data-i18n-title]')].map((e) => [e.dataset.i18nTitle, e.title]),
                label: [...document.querySelectorAll('[data-i18n-label]')].map((e) => [e.dataset.i18nLabel, e.getAttribute('aria-label')]),
            }));
            for (const kind of ['text', 'html', 'title', 'label']) {
                for (const [key, text] of texts[kind]) {
                    assert.equal(text, table[key], `${kind} ${key}`);
                }
            }
            if (row.view === 'wizard') {
                await page.waitForFunction(() => document.getElementById('server-name').value !== '');
                assert.equal(await page.inputValue('#target-dir'), DEFAULTS.target_dir);
                assert.equal(await page.inputValue('#server-name'), DEFAULTS.server_name);
                assert.equal(await page.isChecked('#day-folders'), false);
                assert.equal(await visible(page, '#wizard-step-2'), false);
                assert.equal(await page.getAttribute('#server-name', 'maxlength'), '48');
                assert.equal(await page.getAttribute('#target-dir', 'spellcheck'), 'false');
            } else {
                await page.waitForFunction(() => document.getElementById('pair-status').textContent !== '…');
                assert.equal(await page.textContent('#pair-status'), table['status.ready']);
                assert.equal(await page.textContent('#pair-server-name'), 'Wohnzimmer-PC');
                await page.locator('#device-list li').first().waitFor();
                const meta = await page.locator('#device-list li .muted').first().textContent();
                assert.equal(meta, row.lang === 'de' ? ' → Ordner „Pixel-8“ · verbunden 26.02.2026, 15:04' : meta);
                if (row.lang === 'en') {
                    assert.match(meta, /^ → folder “Pixel-8” · connected Feb 26, 2026, 3:04\sPM$/);
                }
            }
            if (row.label === row.view && row.locale === row.lang) {
                if (row.view === 'wizard') {
                    await page.click('summary');
                }
                await page.waitForTimeout(100);
                await screenshot(page, `${row.view}-${row.lang}`);
            }
            assert.deepEqual(view.problems, []);
            assert.deepEqual(await view.violations(), []);
            await view.close();
        });
    }

    test('without the label the fragment chooses, and without both the pairing view', async () => {
        for (const [fragment, view] of [['#wizard', '#view-wizard'], ['', '#view-pair'], ['#pair', '#view-pair']]) {
            const opened = await openPage(browser, server, { codes: CODES, answers: answers() }, { fragment });
            await opened.page.locator(view).waitFor({ state: 'visible' });
            await opened.close();
        }
    });

    test('a view that fails at start shows the error at the top of the page, as text', async () => {
        const view = await openPage(browser, server, { label: 'wizard', codes: CODES, answers: answers({ get_locale: { ok: 'de' }, wizard_defaults: { error: 'kaputt <i>x</i>' } }) });
        const top = view.page.locator('body > p.error');
        await top.waitFor();
        assert.equal(await top.textContent(), 'Fehler: kaputt <i>x</i>');
        assert.equal(await view.page.locator('body > p.error i').count(), 0);
        assert.equal(await view.page.evaluate(() => document.body.firstElementChild.tagName), 'P');
        await view.close();
    });
});

describe('wizard', () => {
    test('step 1 refuses with the error line, then step 2 shows the code; a paired phone gets a fresh one', async () => {
        const failure = 'Zielordner nicht anlegbar: Permission denied <script>x</script>';
        const view = await openPage(browser, server, {
            label: 'wizard',
            codes: CODES,
            answers: answers({ wizard_finish: { sequence: [{ error: failure }, { ok: null }] } }),
        });
        const { page } = view;
        await page.waitForFunction(() => document.getElementById('target-dir').value !== '');
        await page.fill('#target-dir', '  /srv/photos ');
        await page.fill('#server-name', 'Büro');
        await page.click('#wizard-step-1 summary');
        await page.check('#day-folders');
        await page.click('#wizard-next');
        await page.locator('#wizard-error').waitFor({ state: 'visible' });
        assert.equal(await page.textContent('#wizard-error'), failure);
        assert.equal(await page.locator('#wizard-error script').count(), 0);
        assert.equal(await page.isEnabled('#wizard-next'), true);
        assert.equal(await visible(page, '#wizard-step-2'), false);

        await page.click('#wizard-next');
        await page.locator('#wizard-step-2').waitFor({ state: 'visible' });
        assert.equal(await visible(page, '#wizard-step-1'), false);
        assert.equal(await visible(page, '#wizard-error'), false);
        assert.equal(await page.isEnabled('#wizard-next'), true);
        const finishes = (await view.calls()).filter((c) => c.command === 'wizard_finish');
        assert.deepEqual(finishes.map((c) => c.args), [
            { targetDir: '  /srv/photos ', serverName: 'Büro', dayFolders: true },
            { targetDir: '  /srv/photos ', serverName: 'Büro', dayFolders: true },
        ]);
        await page.locator('#wizard-qr svg').waitFor();
        assert.equal(await page.inputValue('#wizard-payload'), CODES[0].payload_json);
        assert.equal(await page.locator('#wizard-steps-1 .step-mark').textContent(), '✓');
        assert.match(await page.getAttribute('#wizard-steps-2', 'class'), /active/);
        assert.equal(await visible(page, '#wizard-done'), false);
        await page.click('#wizard-step-2 summary');
        const qrBox = await page.locator('#wizard-qr').boundingBox();
        assert.deepEqual([qrBox.width, qrBox.height], [300, 300]);
        assert.equal(decodeQr(await screenshot(page, 'wizard-step-2-en')), CODES[0].payload_json);

        await view.emit('server-event', { event: 'device_paired', display_name: '<b>Pixel</b> & Co' });
        await page.locator('#wizard-paired').waitFor({ state: 'visible' });
        assert.equal(await page.textContent('#wizard-paired'), '✓ “<b>Pixel</b> & Co” is now connected. The first backup starts on the phone – it is faster while charging.');
        assert.equal(await page.locator('#wizard-paired b').count(), 0);
        await page.waitForFunction((payload) => document.getElementById('wizard-payload').value === payload, CODES[1].payload_json);
        assert.equal(await visible(page, '#wizard-done'), true);
        assert.equal(await visible(page, '#wizard-later'), false);
        await screenshot(page, 'wizard-paired-en');

        // Other server events are not acted on.
        await view.emit('server-event', { event: 'file_stored', display_name: 'x' });
        await page.click('#wizard-done');
        await page.waitForFunction(() => window.__standIn.calls.some((c) => c.command === 'close'));
        const commands = await view.commands();
        assert.deepEqual(commands.filter((c) => c === 'pairing_start').length, 2);
        assert.deepEqual(commands.slice(commands.indexOf('pairing_stop')), ['pairing_stop', 'close']);
        assert.deepEqual(await view.violations(), []);
        await view.close();
    });

    test('a new server asks for no code before step 2, and on step 2 brings a fresh one at once', async () => {
        const view = await openPage(browser, server, { label: 'wizard', codes: CODES, answers: answers() });
        const { page } = view;
        await page.waitForFunction(() => document.getElementById('target-dir').value !== '');
        await page.waitForFunction(() => window.__standIn.listening('pairing-reset') === 1);
        await view.emit('pairing-reset', null);
        await page.click('#wizard-next');
        await page.locator('#wizard-qr svg').waitFor();
        assert.equal(await page.inputValue('#wizard-payload'), CODES[0].payload_json);
        await view.emit('pairing-reset', null);
        await page.waitForFunction((payload) => document.getElementById('wizard-payload').value === payload, CODES[1].payload_json);
        assert.equal((await view.commands()).filter((c) => c === 'pairing_start').length, 2);
        await view.close();
    });

    test('the folder dialog starts at the typed folder; a choice replaces it, cancelling keeps it, a failure shows', async () => {
        const view = await openPage(browser, server, {
            label: 'wizard',
            codes: CODES,
            answers: answers({
                get_locale: { ok: 'de' },
                openFolderDialog: { sequence: [{ ok: '/media/usb/Fotos' }, { ok: null }, { error: 'Dialog <u>fehlt</u>' }] },
            }),
        });
        const { page } = view;
        await page.waitForFunction(() => document.getElementById('target-dir').value !== '');
        await page.click('#pick-dir');
        await page.waitForFunction(() => document.getElementById('target-dir').value === '/media/usb/Fotos');
        await page.click('#pick-dir');
        await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.command === 'openFolderDialog').length === 2);
        await page.waitForTimeout(50);
        assert.equal(await page.inputValue('#target-dir'), '/media/usb/Fotos');
        await page.click('#pick-dir');
        await page.locator('#wizard-error').waitFor({ state: 'visible' });
        assert.equal(await page.textContent('#wizard-error'), 'Dialog <u>fehlt</u>');
        const dialogs = (await view.calls()).filter((c) => c.command === 'openFolderDialog').map((c) => c.args);
        assert.deepEqual(dialogs, [
            { defaultPath: DEFAULTS.target_dir, title: 'Zielordner wählen' },
            { defaultPath: '/media/usb/Fotos', title: 'Zielordner wählen' },
            { defaultPath: '/media/usb/Fotos', title: 'Zielordner wählen' },
        ]);
        await view.close();
    });

    test('"later" stops pairing and closes; a failed code shows its text in the QR box', async () => {
        const view = await openPage(browser, server, {
            label: 'wizard',
            answers: answers({ pairing_start: { error: 'Der Server läuft noch nicht <b>jetzt</b>' } }),
        });
        const { page } = view;
        await page.waitForFunction(() => document.getElementById('target-dir').value !== '');
        await page.click('#wizard-next');
        await page.locator('#wizard-qr p.error').waitFor();
        assert.equal(await page.textContent('#wizard-qr p.error'), 'No code available: Der Server läuft noch nicht <b>jetzt</b>');
        await page.click('#wizard-later');
        await page.waitForFunction(() => window.__standIn.calls.some((c) => c.command === 'close'));
        const commands = await view.commands();
        assert.deepEqual(commands.slice(-2), ['pairing_stop', 'close']);
        await view.close();
    });
});

describe('pairing view', () => {
    test('the code is renewed every 9 minutes, a failure shows in the box until the next success', async () => {
        const view = await openPage(browser, server, {
            label: 'pair',
            answers: answers({ pairing_start: { sequence: [{ ok: CODES[0] }, { error: 'QR <b>zu groß</b>' }, { ok: CODES[2] }] } }),
        }, { clock: true });
        const { page } = view;
        await page.locator('#pair-qr svg').waitFor();
        assert.equal(await page.inputValue('#pair-payload'), CODES[0].payload_json);
        const starts = async () => (await view.commands()).filter((c) => c === 'pairing_start').length;

        await page.clock.runFor(539000);
        assert.equal(await starts(), 1);
        await page.clock.runFor(1000);
        await page.locator('#pair-qr p.error').waitFor();
        assert.equal(await starts(), 2);
        assert.equal(await page.textContent('#pair-qr'), 'No code available: QR <b>zu groß</b>');

        await page.clock.runFor(540000);
        await page.locator('#pair-qr svg').waitFor();
        assert.equal(await starts(), 3);
        assert.equal(await page.inputValue('#pair-payload'), CODES[2].payload_json);

        // The close button ends the renewal before closing.
        await page.click('#pair-close');
        await page.waitForFunction(() => window.__standIn.calls.some((c) => c.command === 'close'));
        await page.clock.runFor(3 * 540000);
        assert.equal(await starts(), 3);
        assert.deepEqual((await view.commands()).slice(-2), ['pairing_stop', 'close']);
        await view.close();
    });

    test('a renewal comes 9 minutes after the latest code, also when a pairing or a new server asked for it', async () => {
        const view = await openPage(browser, server, { label: 'pair', codes: CODES, answers: answers() }, { clock: true });
        const { page } = view;
        await page.locator('#pair-qr svg').waitFor();
        await page.waitForFunction(() => window.__standIn.listening('pairing-reset') === 1);
        const starts = async () => (await view.commands()).filter((c) => c === 'pairing_start').length;
        const shows = async (index) => page.waitForFunction((code) => document.getElementById('pair-payload').value === code,
            CODES[index % CODES.length].payload_json);

        await page.clock.runFor(300000);
        await view.emit('server-event', { event: 'device_paired', display_name: 'Pixel' });
        await shows(1);
        await page.clock.runFor(539000);
        assert.equal(await starts(), 2, 'the pairing moved the renewal');
        await page.clock.runFor(1000);
        await shows(2);

        // The program replaced its server: a fresh code at once, and the renewal counts from it.
        await page.clock.runFor(100000);
        await view.emit('pairing-reset', null);
        await shows(3);
        assert.equal(await starts(), 4);
        await page.clock.runFor(539000);
        assert.equal(await starts(), 4);
        await page.clock.runFor(1000);
        await shows(0);
        assert.deepEqual(view.problems, []);
        await view.close();
    });

    test('start order, server name and status line as text, folder buttons ignore their failures', async () => {
        const view = await openPage(browser, server, {
            label: 'pair',
            codes: [pairingInfo(5, '<b>Büro</b> & PC')],
            answers: answers({
                get_status: { ok: { state: 'starting', device: null, percent: null, message: null } },
                open_target_folder: { error: 'Noch kein Zielordner eingerichtet.' },
            }),
        });
        const { page } = view;
        await page.waitForFunction(() => window.__standIn.listening('server-event') === 1);
        await page.waitForFunction(() => window.__standIn.calls.some((c) => c.command === 'get_config'));
        const order = (await view.calls()).map((c) => (c.command === 'listen' ? 'listen ' + c.args.event : c.command));
        assert.deepEqual(order, ['get_locale', 'pairing_start', 'list_devices', 'get_status', 'listen status', 'listen server-event', 'listen pairing-reset', 'get_config']);
        assert.equal(await page.textContent('#pair-status'), 'Starting …');
        assert.equal(await page.textContent('#pair-server-name'), '<b>Büro</b> & PC');
        assert.equal(await page.locator('header b').count(), 0);

        const rows = [
            { status: { state: 'receiving', device: 'Pixel-8', percent: 42, message: null }, text: 'Receiving from Pixel-8 … 42 %' },
            { status: { state: 'error', device: null, percent: null, message: 'target folder not available: <x>' }, text: 'Error: target folder not available: <x>' },
            { status: { state: 'ready', device: null, percent: null, message: null }, text: 'Ready' },
            { status: { state: 'surprise' }, text: 'Starting …' },
            { status: null, text: 'Starting …' },
        ];
        for (const row of rows) {
            await view.emit('status', row.status);
            assert.equal(await page.textContent('#pair-status'), row.text);
        }

        await page.click('#pair-open-folder');
        await page.click('#pair-open-logs');
        await page.waitForFunction(() => window.__standIn.calls.some((c) => c.command === 'open_log_folder'));
        assert.equal(await page.locator('p.error:visible').count(), 0);
        assert.deepEqual(view.problems, []);
        await view.close();
    });

    test('device list: markup shown literally, removal renders again, the last removal shows none', async () => {
        const view = await openPage(browser, server, {
            label: 'pair',
            codes: CODES,
            answers: answers({
                list_devices: { sequence: [{ ok: DEVICES }, { ok: [DEVICES[1]] }, { ok: [DEVICES[1]] }, { ok: [] }] },
                remove_device: { sequence: [{ ok: true }, { error: 'Geräteliste nicht speicherbar' }] },
            }),
        });
        const { page } = view;
        const items = page.locator('#device-list li');
        await items.nth(1).waitFor();
        assert.equal(await items.nth(0).locator('strong').textContent(), DEVICES[0].display_name);
        assert.equal(await page.locator('#device-list img, #device-list b').count(), 0);
        assert.equal(await items.nth(1).locator('strong').textContent(), 'iPhone von Anna');
        assert.equal(await items.nth(0).locator('button').textContent(), 'Remove');

        await items.nth(0).locator('button').click();
        await page.waitForFunction(() => document.querySelectorAll('#device-list li').length === 1);
        assert.equal(await items.nth(0).locator('strong').textContent(), 'iPhone von Anna');

        // A failed removal is not shown; the list is rendered again all the same.
        await items.nth(0).locator('button').click();
        await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.command === 'list_devices').length === 3);
        assert.equal(await page.locator('p.error:visible').count(), 0);

        await view.emit('server-event', { event: 'device_paired', display_name: '<i>Neu</i>' });
        await page.locator('#device-list li.none').waitFor();
        assert.equal(await page.textContent('#device-list'), 'No devices connected yet.');
        assert.equal(await page.textContent('#pair-paired'), '✓ “<i>Neu</i>” is now connected. The first backup starts on the phone – it is faster while charging.');
        const removals = (await view.calls()).filter((c) => c.command === 'remove_device').map((c) => c.args);
        assert.deepEqual(removals, [{ fingerprint: 'fp-pixel' }, { fingerprint: 'fp-anna' }]);
        // The paired event also brought a fresh code.
        assert.equal((await view.commands()).filter((c) => c === 'pairing_start').length, 2);
        await view.close();
    });

    test('layout switch: disabled while it runs, result with and without errors, old value back on failure', async () => {
        const view = await openPage(browser, server, {
            label: 'pair',
            codes: CODES,
            answers: answers({
                get_locale: { ok: 'de' },
                get_config: { ok: { target_dir: '/x', server_name: 'x', day_folders: true } },
                set_folder_layout: 'defer',
            }),
        });
        const { page } = view;
        const month = page.locator('input[name="layout"][value="month"]');
        const day = page.locator('input[name="layout"][value="day"]');
        await page.waitForFunction(() => document.querySelector('input[value="day"]').checked);
        assert.equal(await month.isChecked(), false);

        // The layout in force again: no call.
        await day.click();
        await page.waitForTimeout(50);
        assert.equal((await view.commands()).includes('set_folder_layout'), false);

        const rows = [
            { name: 'day to month, no errors', click: month, answer: { ok: { moved: 12, unchanged: 3, missing: 1, errors: 0 } }, text: 'Fertig: 12 verschoben, 3 schon richtig, 1 nicht mehr am alten Ort.', checked: 'month', args: { dayFolders: false } },
            { name: 'month to day, two errors', click: day, answer: { ok: { moved: 5, unchanged: 0, missing: 0, errors: 2 } }, text: 'Fertig: 5 verschoben, 0 schon richtig, 0 nicht mehr am alten Ort, 2 Fehler.', checked: 'day', args: { dayFolders: true } },
            { name: 'day to month fails', click: month, answer: { error: 'Server konnte nicht starten: <b>Port</b>' }, text: 'Fehler: Server konnte nicht starten: <b>Port</b>', checked: 'day', args: { dayFolders: false } },
        ];
        for (const row of rows) {
            await row.click.click();
            await page.waitForFunction(() => window.__standIn.heldCount('set_folder_layout') === 1);
            assert.equal(await month.isDisabled(), true, row.name);
            assert.equal(await day.isDisabled(), true, row.name);
            assert.equal(await page.textContent('#layout-result'), 'Sortiere um …', row.name);
            assert.equal(await visible(page, '#layout-result'), true, row.name);
            if (row.name.startsWith('day to month, no')) {
                await screenshot(page, 'pair-layout-working-de');
            }
            await view.settle('set_folder_layout', row.answer);
            await page.waitForFunction(() => !document.querySelector('input[value="day"]').disabled);
            assert.equal(await page.textContent('#layout-result'), row.text, row.name);
            assert.equal(await page.locator('#layout-result b').count(), 0, row.name);
            assert.equal(await (row.checked === 'day' ? day : month).isChecked(), true, row.name);
            assert.equal(await month.isDisabled(), false, row.name);
            const calls = (await view.calls()).filter((c) => c.command === 'set_folder_layout');
            assert.deepEqual(calls.at(-1).args, row.args, row.name);
        }
        assert.equal((await view.commands()).filter((c) => c === 'set_folder_layout').length, 3);
        await view.close();
    });

    test('without a configuration the switch shows month', async () => {
        const view = await openPage(browser, server, { label: 'pair', codes: CODES, answers: answers({ get_config: { ok: null } }) });
        await view.page.waitForFunction(() => document.querySelector('input[value="month"]').checked);
        assert.equal(await view.page.isChecked('input[value="day"]'), false);
        await view.close();
    });
});

describe('windows that fit', () => {
    // Every element of the shown view inside the window, the device list's own box aside.
    const measure = () => {
        const view = document.querySelector('main:not([hidden])');
        const outside = Array.from(view.querySelectorAll('*')).filter((e) => {
            const r = e.getBoundingClientRect();
            return r.height > 0 && !e.closest('#device-list') && (r.bottom > window.innerHeight + 0.5 || r.right > window.innerWidth + 0.5);
        }).map((e) => e.id || e.tagName + '.' + e.className);
        return { scroll: document.documentElement.scrollHeight, height: window.innerHeight, outside };
    };
    const LONG = [...DEVICES, { fingerprint: 'fp-3', display_name: 'Galaxy Tab S9 von Großmutter Annegret', folder_name: 'Galaxy-Tab', paired_at: '2026-03-02T08:30:00Z' }];

    for (const lang of ['en', 'de']) {
        test(`both views in ${lang}, after a pairing, with two devices and a layout result`, async () => {
            for (const label of ['wizard', 'pair']) {
                const view = await openPage(browser, server, {
                    label,
                    codes: CODES,
                    answers: answers({
                        get_locale: { ok: lang },
                        list_devices: { sequence: [{ ok: DEVICES }, { ok: DEVICES }, { ok: LONG }] },
                        set_folder_layout: { ok: { moved: 1234, unchanged: 56, missing: 7, errors: 2 } },
                    }),
                });
                const { page } = view;
                if (label === 'wizard') {
                    await page.waitForFunction(() => document.getElementById('target-dir').value !== '');
                    await page.click('#wizard-next');
                    await page.locator('#wizard-qr svg').waitFor();
                    await view.emit('server-event', { event: 'device_paired', display_name: 'Pixel <8>' });
                    await page.locator('#wizard-done').waitFor();
                } else {
                    await page.waitForFunction(() => document.querySelectorAll('#device-list li.device').length === 2
                        && document.querySelector('input[name="layout"][value="month"]').checked);
                    await view.emit('status', { state: 'receiving', device: 'Pixel <8>', percent: 42, message: null });
                    await page.check('input[name="layout"][value="day"]');
                    await page.waitForFunction(() => /1234/.test(document.getElementById('layout-result').textContent));
                    await page.waitForFunction(() => window.__standIn.listening('server-event') === 1);
                    await view.emit('server-event', { event: 'device_paired', display_name: 'Pixel <8>' });
                    await page.locator('#pair-paired').waitFor();
                }
                const measured = await page.evaluate(measure);
                await screenshot(page, `fits-${label}-${lang}`);
                assert.ok(measured.scroll <= measured.height, `${label} ${lang}: ${JSON.stringify(measured)}`);
                assert.deepEqual(measured.outside, [], `${label} ${lang}`);
                if (label === 'pair') {
                    // A third device: the list scrolls in its own box, the window still fits.
                    await view.emit('server-event', { event: 'device_paired', display_name: 'Galaxy' });
                    await page.waitForFunction(() => document.querySelectorAll('#device-list li.device').length === 3);
                    const longer = await page.evaluate(measure);
                    assert.ok(longer.scroll <= longer.height && longer.outside.length === 0, JSON.stringify(longer));
                    assert.ok(await page.evaluate(() => {
                        const list = document.getElementById('device-list');
                        return list.scrollHeight > list.clientHeight;
                    }));
                }
                await view.close();
            }
        });
    }
});

describe('content security policy', () => {
    test('the page runs without a violation; inline script, inline handlers and other origins are refused', async () => {
        const view = await openPage(browser, server, { label: 'pair', codes: CODES, answers: answers() });
        const { page } = view;
        await page.locator('#pair-qr svg').waitFor();
        await page.locator('#device-list li').first().waitFor();
        assert.deepEqual(await view.violations(), []);
        const policy = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
        const directives = Object.fromEntries(policy.split(';').map((d) => d.trim().split(/\s+/)).map(([name, ...values]) => [name, values]));
        assert.deepEqual(directives['default-src'], ["'self'"]);
        assert.deepEqual(directives['img-src'], ["'self'", 'data:']);
        assert.deepEqual(directives['style-src'], ["'self'", "'unsafe-inline'"]);
        assert.deepEqual(directives['connect-src'], ['ipc:', 'http://ipc.localhost']);
        assert.equal(directives['script-src'][0], "'self'");
        assert.equal(directives['script-src'].length, 3);
        for (const source of directives['script-src'].slice(1)) {
            assert.match(source, /^'sha256-[A-Za-z0-9+/]{43}='$/);
        }

        await page.evaluate(() => {
            const script = document.createElement('script');
            script.textContent = 'window.__inlineRan = true;';
            document.body.append(script);
            const img = document.createElement('img');
            img.setAttribute('src', 'data:,');
            img.setAttribute('onerror', 'window.__handlerRan = true');
            document.body.append(img);
            const remote = document.createElement('script');
            remote.src = 'http://127.0.0.1:9/x.js';
            document.body.append(remote);
            fetch('http://127.0.0.1:9/').catch(() => {});
        });
        await page.waitForFunction(() => window.__violations.length >= 4);
        assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
        assert.equal(await page.evaluate(() => window.__handlerRan), undefined);
        const blocked = [...new Set((await view.violations()).map((v) => v.split(' ')[0]))].sort();
        assert.deepEqual(blocked, ['connect-src', 'script-src-attr', 'script-src-elem']);
        assert.equal((await view.violations()).filter((v) => v === 'script-src-elem http://127.0.0.1:9/x.js').length, 1);
        await view.close();
    });
});
