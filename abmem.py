import threading, gc, resource
from _qivo_core import *
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096 / 2**20
def abandon():
    k = Functions(); k.start_recording(); x = idouble(1.0); x.mark_as_input(); (x * 2.0).mark_as_output()
def one():
    t = threading.Thread(target=abandon); t.start(); t.join()
for _ in range(20): one()
gc.collect(); a = rss()
for _ in range(300): one()
gc.collect(); b = rss()
print("MB per abandoned recording: %.2f" % ((b - a) / 300))
def clean():
    k = Functions(); k.start_recording(); x = idouble(1.0); x.mark_as_input(); (x * 2.0).mark_as_output(); k.stop_recording()
def one2():
    t = threading.Thread(target=clean); t.start(); t.join()
for _ in range(20): one2()
gc.collect(); a = rss()
for _ in range(300): one2()
gc.collect(); b = rss()
print("MB per stopped recording on a thread: %.3f" % ((b - a) / 300))
