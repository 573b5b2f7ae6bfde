import concurrent.futures
import sys

import ombrel_dictra

client = ombrel_dictra.Client.from_env()
with ombrel_dictra.Pool(client, 8) as pool:  # 8 kept connections; the block's end waits for every submission
    futures = {pool.submit(path): path for path in sys.argv[1:]}
    for future in concurrent.futures.as_completed(futures):
        outcome = future.result()
        print(futures[future], outcome.error() or outcome.text())
