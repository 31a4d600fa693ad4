// A stand-in for the program's injected `window.tessaron`, run before the page's own scripts.
// It records every call and answers as the native side would, from a table that the test sets in
// `window.__standInSetup` (an earlier init script) and may change while the page runs:
//   answers[command] = { ok: value } | { error: text } | { sequence: [answer, ...] } (one per call,
//                      the last one repeated) | 'defer' (held until __standIn.settle)
//   pairing_start without an entry answers a fresh code per call from setup.codes.
(() => {
    const setup = window.__standInSetup || {};
    const answers = Object.assign({}, setup.answers || {});
    const calls = [];
    const listeners = new Map();
    const held = new Map();
    let codeCount = 0;

    // The argument shapes of the native commands: a missing or mistyped argument is refused before
    // the command runs, as the program's command channel does.
    const ARGS = {
        wizard_finish: { targetDir: 'string', serverName: 'string', dayFolders: 'boolean' },
        set_folder_layout: { dayFolders: 'boolean' },
        remove_device: { fingerprint: 'string' },
    };
    const TAKES = { string: 'a text', boolean: 'true or false' };
    function whatCame(value) {
        if (value === null || typeof value === 'boolean') {
            return String(value);
        }
        if (typeof value === 'number') {
            return 'the number ' + value;
        }
        if (typeof value === 'string') {
            return 'the text ' + JSON.stringify(value);
        }
        return Array.isArray(value) ? 'a list' : 'an object';
    }

    function respond(answer) {
        if (answer === 'defer') {
            return null;
        }
        if (answer && 'error' in answer) {
            return Promise.reject(answer.error);
        }
        return Promise.resolve(JSON.parse(JSON.stringify(answer.ok === undefined ? null : answer.ok)));
    }

    function answerFor(command, count) {
        let answer = answers[command];
        if (answer && answer.sequence) {
            answer = answer.sequence[Math.min(count, answer.sequence.length - 1)];
        }
        if (answer === undefined && command === 'pairing_start' && setup.codes) {
            const code = setup.codes[codeCount % setup.codes.length];
            codeCount += 1;
            answer = { ok: code };
        }
        if (answer === undefined) {
            return Promise.reject('there is no command named ' + command);
        }
        const reply = respond(answer);
        if (reply !== null) {
            return reply;
        }
        return new Promise((resolve, reject) => {
            if (!held.has(command)) {
                held.set(command, []);
            }
            held.get(command).push({ resolve, reject });
        });
    }

    function record(command, args) {
        const count = calls.filter((c) => c.command === command).length;
        calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
        return count;
    }

    window.__standIn = {
        calls,
        answers,
        emit(event, payload) {
            for (const handler of listeners.get(event) || []) {
                handler({ event, payload });
            }
        },
        listening(event) {
            return (listeners.get(event) || []).length;
        },
        // Answers the oldest held call of the command.
        settle(command, answer) {
            const waiting = held.get(command) || [];
            const next = waiting.shift();
            if (!next) {
                throw new Error('no held call of ' + command);
            }
            if ('error' in answer) {
                next.reject(answer.error);
            } else {
                next.resolve(answer.ok);
            }
        },
        heldCount(command) {
            return (held.get(command) || []).length;
        },
    };

    window.tessaron = Object.freeze({
        label: setup.label,
        invoke(command, args) {
            const count = record(command, args);
            const shape = ARGS[command] || {};
            for (const [key, type] of Object.entries(shape)) {
                if (!args || !(key in args)) {
                    return Promise.reject(command + ' needs ' + key + ': ' + TAKES[type] + ', and none was given');
                }
                if (typeof args[key] !== type) {
                    return Promise.reject(command + ' needs ' + key + ': ' + TAKES[type] + ', not ' + whatCame(args[key]));
                }
            }
            return answerFor(command, count);
        },
        listen(event, handler) {
            record('listen', { event });
            if (!listeners.has(event)) {
                listeners.set(event, []);
            }
            listeners.get(event).push(handler);
            return Promise.resolve(() => {
                const list = listeners.get(event);
                list.splice(list.indexOf(handler), 1);
            });
        },
        close() {
            record('close');
            return Promise.resolve(null);
        },
        setFocus() {
            record('setFocus');
            return Promise.resolve(null);
        },
        openFolderDialog(options) {
            const count = record('openFolderDialog', options);
            return answerFor('openFolderDialog', count);
        },
    });
})();
