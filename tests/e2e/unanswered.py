"""Requests the scripted server takes in without a reply. Its own scripts
always answer (a reply that sleeps would stall every other connection,
since the mock handles one request at a time), so a reply that never comes
and a message sent with moreToCome, which must get none, are served here."""

from servers import Received


def leave_unanswered(mock, command, nth=None):
    """Leaves the nth request of `command` (every one when nth is None)
    without a reply and the connection open; the request is still recorded
    with the others."""
    seen = [0]

    def handler(request):
        if (request.command_name or "").lower() != command.lower():
            return False
        seen[0] += 1
        if nth is not None and seen[0] != nth:
            return False
        with mock._lock:
            mock._received.append(Received(request))
        return True  # handled: nothing is sent back

    mock._mock.autoresponds(handler)
