"""Turns with two parallel calls of get_weather in each provider family, for
the mock server, written the way the vendors send them (by scripted_turns):

- interleaved(family): a stream that says TEXT, then calls get_weather for
  Paris (call_a) and Berlin (call_b), their argument pieces in turns, each
  piece naming its call (google.generate sends each call whole, in a part of
  its own);
- cut(family, stream): call_a whole, then call_b cut by the token limit in
  the middle of its arguments, in the form the vendor leaves it.
"""

from scripted_turns import Turn, reply

TEXT = "Checking both."
CITIES = {"call_a": "Paris", "call_b": "Berlin"}
CALLS = [(call_id, "get_weather", {"city": city}) for call_id, city in CITIES.items()]


def cut(family, stream):
    return reply(family, Turn(TEXT, CALLS, cut=True), stream)


def interleaved(family):
    return reply(family, Turn(TEXT, CALLS, interleave=True), True)
