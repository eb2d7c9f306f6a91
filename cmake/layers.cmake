# Folder layers of the engine, bottom to top: "folders: why". A file may include headers of its
# own folder and of folders on earlier lines; folders that share a line do not include each
# other. Where a lower folder must reach a higher one at run time, it does so through a hook
# or a registration that the higher one installs at create time, never through an include.
# sim/ may include only src/common, and not its GPS constants (it is the tests' independent
# truth); src/ never includes sim/. tools/, bench/, fuzz/ and tests/ may include anything.
# Two places differ from the first plan (config above hardware, position below the searches),
# because the code showed it: the property tree's rows act on the hardware object while the
# hardware reads no configuration, and the searches use the predictions and the grid Doppler
# scores of position while position uses only the records the searches fill.
set(SORVANE_LAYERS
  "common: the platform layer (OS, files, threads, time, logging, properties, communication), using nothing of the engine"
  "dsp: fixed-point and float maths, matrices, FFT, codes and lookup tables, pure functions over common types"
  "records: header-only records the subsystems hand to each other, with no code so every subsystem can share them"
  "hardware: the chip, its bus and RF front end, snap scheduling, filling records for the signal processing"
  "config: the aiding stores and the property tree, whose rows act on the engine context and the hardware object"
  "position: orbits, predictions, delays, geodesy and the fixes, working on records only"
  "acquisition tracking: the searches and the tracking detectors, side by side, using the predictions of position"
  "tracknav: the tracking filter and the terrain heights, building on the fixes and the geodesy of position"
  "engine: context, threads, snap service and flow manager drive every subsystem below and install their hooks"
  "coldstart trackmodes protocols: mode machines and protocols run on the engine"
  "app: the daemon's entry point, on top of everything (it also links the simulator)"
)
