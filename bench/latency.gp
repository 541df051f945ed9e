# The latency distribution of dummyMethod over the Unix socket link next to a raw ping-pong of
# the same frame bytes. Called by scripts/bench.sh with the data folder and the output file:
#   gnuplot -e "data='DIR'; out='FILE.png'" latency.gp
set terminal pngcairo size 900,540 font ",11" noenhanced
set output out
set title "dummyMethod round trip over a Unix socket: runtime vs raw ping-pong (same run)"
set xlabel "latency (microseconds)"
set ylabel "fraction of calls at or below"
set autoscale xfix
set grid xtics ytics
set key bottom right
set yrange [0:1]
plot data."/latency-unix-raw.dat" using 2:1 with lines lw 2 title "raw Unix ping-pong", \
     data."/latency-unix-vorq.dat" using 2:1 with lines lw 2 title "vorq dummyMethod (Unix link)"
