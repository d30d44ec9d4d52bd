"""What encoding a request costs: the median time of one `Provider.prepare`
(admission and the body's encoding, no I/O) of an anthropic.messages
request over a conversation of 20 tool rounds (61 messages, about 9 KB of
body), in four shapes: tools offered, with and without tool blocks in the
conversation; no tools offered, with no tool blocks; and no tools offered
with tool blocks (the request that declares the conversation's tools).

    python benchmarks/request_encoding.py [--prepares N] [--rounds R] [STAGE ...]

Without stages it measures the tarnel_engine it imports. With stages (a
build's `build/dev/stage` folder, or `build/release/stage`) each round runs
one worker process per stage, the order reversed every other round, and the
figures are the medians over the rounds."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

FAMILY = "anthropic.messages"
ROUNDS_OF_TOOLS = 20


def conversation(te, with_calls):
    messages = [te.ProviderMessage(te.ProviderRole.User, [te.Text("Refund the orders A-0 to A-19, please.")])]
    for n in range(ROUNDS_OF_TOOLS):
        if with_calls:
            call = te.ProviderToolCall()
            call.id, call.name, call.input = f"call_{n}", "issue_refund", {"order_id": f"A-{n}", "reason": "x" * 80}
            messages.append(te.ProviderMessage(te.ProviderRole.Assistant, [te.Text(f"Refunding A-{n}."), call]))
            messages.append(te.ProviderMessage(te.ProviderRole.Tool,
                                               [te.ProviderToolResult(f"call_{n}", f"refunded A-{n}: " + "y" * 80)]))
        else:
            messages.append(te.ProviderMessage(te.ProviderRole.Assistant, [te.Text(f"Refunding A-{n}. " + "x" * 90)]))
            messages.append(te.ProviderMessage(te.ProviderRole.User, [te.Text(f"Refunded A-{n}? " + "y" * 90)]))
    return messages


def measure(prepares):
    import tarnel_engine as te

    source = json.dumps({"version": 1, "id": "bench", "revision": 1, "family": FAMILY,
                         "base_url": "http://127.0.0.1:9"})
    provider = te.SchemaProvider(te.load_provider_descriptor(source), te.ProviderRuntimeOptions())
    tools = [te.ChatTool("issue_refund", "Refund an order",
                         {"type": "object", "properties": {"order_id": {"type": "string"}}}),
             te.ChatTool("lookup_order", "Look an order up", None)]
    controls = te.ProviderControls()
    controls.max_output_tokens = 1024
    shapes = {"tools, tool blocks": (True, tools), "tools, no tool blocks": (False, tools),
              "no tools, no tool blocks": (False, []), "no tools, tool blocks": (True, [])}
    out = {}
    for name, (with_calls, offered) in shapes.items():
        request = te.make_provider_request(provider, "claude-sonnet-4-5", conversation(te, with_calls), offered,
                                           controls)
        for _ in range(prepares // 10):  # warm up
            provider.prepare(request)
        samples = []
        for _ in range(5):
            begin = time.perf_counter()
            for _ in range(prepares):
                handle = provider.prepare(request)
            samples.append((time.perf_counter() - begin) / prepares)
        assert handle.valid, handle.error.safe_message
        out[name] = {"us": statistics.median(samples) * 1e6, "bytes": len(handle.encoded_body)}
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prepares", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--worker", action="store_true")
    parser.add_argument("stages", nargs="*")
    args = parser.parse_args()
    if args.worker or not args.stages:
        figures = measure(args.prepares)
        if args.worker:
            print(json.dumps(figures))
        else:
            for name, f in figures.items():
                print(f"{name}: {f['us']:.1f} us per prepare ({f['bytes']} body bytes)")
        return
    samples = {stage: [] for stage in args.stages}
    for r in range(args.rounds):
        for stage in args.stages if r % 2 == 0 else args.stages[::-1]:
            done = subprocess.run([sys.executable, __file__, "--worker", "--prepares", str(args.prepares)],
                                  env={**os.environ, "PYTHONPATH": stage}, capture_output=True, text=True, check=True)
            samples[stage].append(json.loads(done.stdout))
    for stage, rounds in samples.items():
        print(stage)
        for name in rounds[0]:
            us = statistics.median(s[name]["us"] for s in rounds)
            print(f"  {name}: {us:.1f} us per prepare ({rounds[0][name]['bytes']} body bytes)")


if __name__ == "__main__":
    main()
