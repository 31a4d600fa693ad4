// window.tessaron: the page's one way to the program, over this window's own web channel.
(function () {
    'use strict';
    // Injected into every document of the window; only the program's own page gets the bridge.
    if (location.protocol !== 'tessaron:' || location.host !== 'app')
    {
        return;
    }
    const label = @LABEL@;
    const pending = new Map();
    const handlers = new Map(); // event -> Set of handlers
    let nextCall = 1;

    const ready = new Promise(function (resolve) {
        function connect() {
            if (typeof qt === 'undefined' || !qt.webChannelTransport) {
                setTimeout(connect, 5);
                return;
            }
            new QWebChannel(qt.webChannelTransport, function (channel) {
                const bridge = channel.objects.tessaron;
                bridge.settled.connect(function (call, ok, json) {
                    const waiting = pending.get(call);
                    if (!waiting) {
                        return;
                    }
                    pending.delete(call);
                    const value = JSON.parse(json);
                    if (ok) {
                        waiting.resolve(value);
                    } else {
                        waiting.reject(value);
                    }
                });
                bridge.delivered.connect(function (event, json) {
                    const message = JSON.parse(json);
                    for (const handler of Array.from(handlers.get(event) || [])) {
                        try {
                            handler(message);
                        } catch (error) {
                            console.error(error);
                        }
                    }
                });
                resolve(bridge);
            });
        }
        connect();
    });

    function call(method) {
        const args = Array.prototype.slice.call(arguments, 1);
        return ready.then(function (bridge) {
            return new Promise(function (resolve, reject) {
                const id = nextCall++;
                pending.set(id, { resolve: resolve, reject: reject });
                bridge[method].apply(bridge, [id].concat(args));
            });
        });
    }

    function text(value) {
        return value === undefined || value === null ? '' : String(value);
    }

    const api = {
        label: label,
        invoke: function (command, args) {
            return call('invoke', String(command), JSON.stringify(args === undefined ? {} : args));
        },
        listen: function (event, handler) {
            const name = String(event);
            return call('listen', name).then(function () {
                if (!handlers.has(name)) {
                    handlers.set(name, new Set());
                }
                const entry = function (message) { handler(message); };
                handlers.get(name).add(entry);
                let listening = true;
                return function unlisten() {
                    if (!listening) {
                        return Promise.resolve();
                    }
                    listening = false;
                    handlers.get(name).delete(entry);
                    return call('unlisten', name);
                };
            });
        },
        emit: function (event, payload) {
            return call('emitEvent', String(event), JSON.stringify(payload === undefined ? null : payload));
        },
        close: function () {
            return call('close');
        },
        setFocus: function () {
            return call('setFocus');
        },
        openFolderDialog: function (options) {
            const given = options || {};
            return call('openFolderDialog', text(given.defaultPath), text(given.title));
        },
    };
    Object.defineProperty(window, 'tessaron', { value: Object.freeze(api), writable: false, configurable: false });
})();
