"""Loads a recorded session into NumPy (and pandas, where installed): the
capture goes through the library's own receive path offline.

    scripts/netns-run build/dev/apps/korv_md_capture -w feed.pcap --duration 60 \\
        udpg://239.3.0.1:30001@127.0.0.1          # while the simulator runs
    PYTHONPATH=build/dev/python python3 examples/python/capture_to_numpy.py feed.pcap

The replay's snapshot comes from the simulator's market: give the captured
run's options (here the simulator's defaults: topic 1001, seed 1).
"""

import sys

import numpy as np

import korv

rows = korv.replay_array(sys.argv[1], topic=1001, seed=1)
print(f"{len(rows)} updates of {len(np.unique(rows['instrument_id']))} instruments")
spread = rows["ask_price"][:, 0] - rows["bid_price"][:, 0]
print(f"median best spread {np.nanmedian(spread):.4f}, last prices {rows['last_price'][-5:]}")
try:
    import pandas as pd
except ImportError:
    sys.exit(0)
scalars = [name for name in korv.DTYPE.names if korv.DTYPE[name].shape == ()]
frame = pd.DataFrame.from_records(rows[scalars])
print(frame.groupby("instrument_id")["volume"].last())
