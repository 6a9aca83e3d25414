"""Callbacks that the model tests hand to init0 and grouper."""


class CallbackError(Exception):
    """Raised by a test callback; a fit must pass it on unchanged."""


def good_first_time(good, bad):
    """A callback that answers like `good` on its first call and like `bad`
    on every later one, so that a model can fit once before it fails."""
    calls = []

    def callback(*arguments):
        calls.append(arguments)
        return (good if len(calls) == 1 else bad)(*arguments)

    return callback
