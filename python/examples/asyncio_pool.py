import asyncio
import sys

import ombrel_dictra


async def main(paths):
    with ombrel_dictra.Pool(ombrel_dictra.Client.from_env(), 4) as pool:
        outcomes = await asyncio.gather(*(pool.submit_async(path) for path in paths))
    for path, outcome in zip(paths, outcomes):
        print(path, outcome.error() or outcome.text())


asyncio.run(main(sys.argv[1:]))
