// The page's texts in English and German, the language in force, and the lookups that fill them in.
'use strict';

const STRINGS = {
    en: {
        'wizard.title': 'Set up Tessaron',
        'wizard.subtitle': 'Back up the photos and videos of your phones to this PC',
        'steps.target': 'Target folder',
        'steps.phone': 'Connect phone',
        'wizard.where': 'Where should the photos go?',
        'wizard.where_hint': 'Tessaron files every photo and video by capture date into this folder, in one subfolder per phone.',
        'wizard.target': 'Target folder',
        'wizard.pick': 'Choose …',
        'wizard.pick_title': 'Choose target folder',
        'wizard.server_name': 'Name of this PC (shown on the phone)',
        'advanced': 'Advanced',
        'wizard.day_folders': 'One folder per capture day (<code>2026/2026-02-26</code>) instead of per month (<code>2026/2026-02</code>)',
        'wizard.day_folders_hint': 'You can switch this later in the pairing window; files already backed up are then moved.',
        'next': 'Next',
        'wizard.connect': 'Connect your phone',
        'wizard.connect_hint': 'Open Tessaron on the phone, tap “Connect PC” and scan this code. Phone and PC must be on the same network.',
        'qr.label': 'Pairing code',
        'qr.fallback': 'Cannot scan? Show the code as text',
        'wizard.later': 'Later',
        'done': 'Done',
        'wizard.background_hint': 'Tessaron keeps running in the notification area. You can connect further devices from there at any time.',
        'pair.title': 'Connect a new device',
        'pair.hint': 'Open Tessaron on the phone, tap “Connect PC” and scan this code. The code is valid for 10 minutes and is renewed automatically while this window is open.',
        'layout.title': 'Folder structure',
        'layout.month': 'Per month – <code>2026/2026-02/</code>',
        'layout.day': 'Per capture day – <code>2026/2026-02-26/</code>',
        'layout.hint': 'When switching, files that are already backed up are moved into the new structure (never deleted).',
        'layout.working': 'Re-sorting …',
        'layout.result': 'Done: {moved} moved, {unchanged} already in place, {missing} no longer at the old location',
        'layout.errors': ', {errors} errors',
        'devices.title': 'Connected devices',
        'devices.none': 'No devices connected yet.',
        'devices.meta': ' → folder “{folder}” · connected {date}',
        'devices.remove': 'Remove',
        'devices.hint': 'Removing only disconnects – files that are already backed up stay untouched.',
        'logs': 'Logs',
        'logs.title': 'Open the folder with the log files',
        'open_folder': 'Open folder',
        'close': 'Close',
        'status.starting': 'Starting …',
        'status.ready': 'Ready',
        'status.receiving': 'Receiving from {device} … {percent} %',
        'status.error': 'Error: {message}',
        'error': 'Error: {message}',
        'qr.unavailable': 'No code available: {message}',
        'paired': '✓ “{name}” is now connected. The first backup starts on the phone – it is faster while charging.',
    },
    de: {
        'wizard.title': 'Tessaron einrichten',
        'wizard.subtitle': 'Sichere die Fotos und Videos deiner Handys auf diesem PC',
        'steps.target': 'Zielordner',
        'steps.phone': 'Handy verbinden',
        'wizard.where': 'Wohin sollen die Fotos?',
        'wizard.where_hint': 'Tessaron legt jedes Foto und Video nach Aufnahmedatum in diesem Ordner ab, mit einem Unterordner pro Handy.',
        'wizard.target': 'Zielordner',
        'wizard.pick': 'Wählen …',
        'wizard.pick_title': 'Zielordner wählen',
        'wizard.server_name': 'Name dieses PCs (wird auf dem Handy angezeigt)',
        'advanced': 'Erweitert',
        'wizard.day_folders': 'Ein Ordner pro Aufnahmetag (<code>2026/2026-02-26</code>) statt pro Monat (<code>2026/2026-02</code>)',
        'wizard.day_folders_hint': 'Du kannst das später im Verbindungsfenster umstellen; bereits gesicherte Dateien werden dann verschoben.',
        'next': 'Weiter',
        'wizard.connect': 'Handy verbinden',
        'wizard.connect_hint': 'Öffne Tessaron auf dem Handy, tippe auf „PC verbinden“ und scanne diesen Code. Handy und PC müssen im selben Netzwerk sein.',
        'qr.label': 'Verbindungscode',
        'qr.fallback': 'Scannen geht nicht? Code als Text zeigen',
        'wizard.later': 'Später',
        'done': 'Fertig',
        'wizard.background_hint': 'Tessaron läuft im Infobereich weiter. Von dort kannst du jederzeit weitere Geräte verbinden.',
        'pair.title': 'Neues Gerät verbinden',
        'pair.hint': 'Öffne Tessaron auf dem Handy, tippe auf „PC verbinden“ und scanne diesen Code. Der Code ist 10 Minuten gültig und wird automatisch erneuert, solange dieses Fenster offen ist.',
        'layout.title': 'Ordnerstruktur',
        'layout.month': 'Pro Monat – <code>2026/2026-02/</code>',
        'layout.day': 'Pro Aufnahmetag – <code>2026/2026-02-26/</code>',
        'layout.hint': 'Beim Umschalten werden bereits gesicherte Dateien in die neue Struktur verschoben (nie gelöscht).',
        'layout.working': 'Sortiere um …',
        'layout.result': 'Fertig: {moved} verschoben, {unchanged} schon richtig, {missing} nicht mehr am alten Ort',
        'layout.errors': ', {errors} Fehler',
        'devices.title': 'Verbundene Geräte',
        'devices.none': 'Noch keine Geräte verbunden.',
        'devices.meta': ' → Ordner „{folder}“ · verbunden {date}',
        'devices.remove': 'Entfernen',
        'devices.hint': 'Entfernen trennt nur die Verbindung – bereits gesicherte Dateien bleiben unangetastet.',
        'logs': 'Protokolle',
        'logs.title': 'Den Ordner mit den Protokolldateien öffnen',
        'open_folder': 'Ordner öffnen',
        'close': 'Schließen',
        'status.starting': 'Starte …',
        'status.ready': 'Bereit',
        'status.receiving': 'Empfange von {device} … {percent} %',
        'status.error': 'Fehler: {message}',
        'error': 'Fehler: {message}',
        'qr.unavailable': 'Kein Code verfügbar: {message}',
        'paired': '✓ „{name}“ ist jetzt verbunden. Die erste Sicherung startet auf dem Handy – am Ladekabel geht es schneller.',
    },
};

let LANG = 'en';

// The key's text in LANG (English when missing or empty there, the key itself when missing in
// English too), with every "{name}" replaced by the value given for it, in the order given.
function t(key, values) {
    const own = STRINGS[LANG] && STRINGS[LANG][key];
    let text = own ? own : (STRINGS.en[key] !== undefined ? STRINGS.en[key] : key);
    for (const [name, value] of Object.entries(values || {})) {
        text = text.split('{' + name + '}').join(String(value));
    }
    return text;
}

// Sets LANG ("en" for a code the table lacks) and puts the texts into every element that names a key.
function applyLanguage(code) {
    LANG = Object.prototype.hasOwnProperty.call(STRINGS, code) ? code : 'en';
    document.documentElement.lang = LANG;
    for (const el of document.querySelectorAll('[data-i18n]')) {
        el.textContent = t(el.dataset.i18n);
    }
    // Only the page's own table texts are ever inserted as markup.
    for (const el of document.querySelectorAll('[data-i18n-html]')) {
        el.innerHTML = t(el.dataset.i18nHtml);
    }
    for (const el of document.querySelectorAll('[data-i18n-title]')) {
        el.title = t(el.dataset.i18nTitle);
    }
    for (const el of document.querySelectorAll('[data-i18n-label]')) {
        el.setAttribute('aria-label', t(el.dataset.i18nLabel));
    }
}

// An RFC 3339 time in the PC's time zone, medium date and short time; the text itself when it
// cannot be formatted.
function formatDate(text) {
    try {
        const format = new Intl.DateTimeFormat(LANG === 'de' ? 'de-DE' : 'en-US', {
            dateStyle: 'medium',
            timeStyle: 'short',
        });
        return format.format(new Date(text));
    } catch (e) {
        return text;
    }
}

// The status line for a Status record (starting when there is none).
function statusText(status) {
    switch (status && status.state) {
        case 'ready':
            return t('status.ready');
        case 'receiving':
            return t('status.receiving', { device: status.device, percent: status.percent });
        case 'error':
            return t('status.error', { message: status.message });
        default:
            return t('status.starting');
    }
}
