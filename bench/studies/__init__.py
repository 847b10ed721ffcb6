"""One-off studies of single questions, apart from the benchmark tool; each runs as
python -m bench.studies.NAME and takes its data sets, ground truth and timing helpers from the tool."""
