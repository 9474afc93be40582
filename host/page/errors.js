// What each error code of a reply means to an operator. The module and the
// host answer with numbers only; their wording lives here, in one table, so
// that every part of the page says the same thing for the same code.
"use strict";

const ERROR_SENTENCES = Object.freeze({
    // The host's own replies.
    100: "The host failed while answering: the method replied more than once, not at all, or stopped with a fault. The host's log names the cause.",
    102: "No loaded module serves this API.",
    103: "This API has no such method, or the request used an HTTP method other than GET or POST.",
    104: "This API has no such version, or the version is not a whole number.",
    105: "The host refused the request: it did not carry this server's token, or it came from another site or address than this page's.",
    120: "The host could not read the request: a field is missing, given twice or has no name, or the request is too large.",
    // The sync server module's replies.
    101: "The method was called without its request or response; this is a fault of the web API host, not of the settings.",
    114: "A required parameter is missing.",
    401: "A parameter has a type or a value the method does not accept (for the switch, enable must be true or false).",
    600: "The sync service could not be switched, or its multi-client support could not be checked.",
    601: "The sync engine's status could not be read, so the sync server's state is not known.",
    602: "The rsync daemon is not running, so the sync server was not switched on. Start the rsync daemon and try again.",
    603: "The service switch did not confirm the change; read the state again and retry if it did not change.",
    604: "The rsync daemon runs from its own configuration file, so the sync server was switched off. Turn off the daemon's own configuration to use the sync server.",
    605: "The network backup service's settings could not be read, so the sync service was not registered on its volume.",
    606: "The network backup service has no volume, so the sync service was not registered on one.",
    607: "The path of the network backup volume could not be read, so the sync service was not registered on it.",
    608: "The sync service could not be registered on the network backup volume.",
    609: "The sync service could not be removed from the service map.",
});

// The sentence for a code, or a plain fallback for one this page does not know.
function errorSentence(code) {
    return ERROR_SENTENCES[code] ?? "This error has no description on this page; the host's log may say more.";
}
