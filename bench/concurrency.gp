# Throughput under concurrency, from the data files of bench-calls' callers and scan parts (the
# median of the rounds, with bars from the lowest to the highest round):
# - left, calls per second against the number of threads that share one connection, over the
#   shared-memory link and over the socket link of the same server, beside 1.5 times the single
#   shared-memory caller (what two and more callers should reach);
# - right, calls per second against the number of busy connections (one caller each) over shared
#   memory, beside the raw thread-per-connection Unix server and 4 times it (the goal).
# Both rate axes are logarithmic: the links lie an order of magnitude apart. Called by
# scripts/bench.sh with the data folder and the output file:
#   gnuplot -e "data='DIR'; out='FILE.png'" concurrency.gp
set terminal pngcairo size 1200,540 font ",11" noenhanced
set output out
callers = data."/callers.dat"
scan = data."/scan.dat"
stats callers using 2 every ::0::0 nooutput
single = STATS_max

set multiplot layout 1,2 title "dummyMethod throughput under concurrency (same run)"
set grid xtics ytics mytics
set logscale y
set ylabel "calls per second (logarithmic)"
set logscale x 2
set key below

set title "threads sharing one connection"
set xlabel "calling threads"
set xrange [0.8:10]
set xtics (1, 2, 4, 8)
plot callers using 1:2:3:4 with yerrorlines lw 2 pt 7 title "shared-memory link", \
     callers using 1:5:6:7 with yerrorlines lw 2 pt 5 title "socket link", \
     single * 1.5 with lines dt 2 lw 1 title "1.5 x one shared-memory caller"

set title "busy connections, one caller each"
set xlabel "connections (logarithmic)"
set xrange [6:680]
set xtics (8, 12, 16, 24, 32, 128, 512)
plot scan using 1:2:3:4 with yerrorlines lw 2 pt 7 title "shared-memory link", \
     scan using 1:5:6:7 with yerrorlines lw 2 pt 5 title "raw thread-per-connection Unix server", \
     scan using 1:($5 * 4) with lines dt 2 lw 1 title "4 x raw server"
unset multiplot
