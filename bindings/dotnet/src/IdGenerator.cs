using System;

namespace Tickmint
{
    /// <summary>
    /// Unique, time-ordered 64-bit identifiers from the tickmint C library
    /// (libtickmint), called through P/Invoke.
    /// </summary>
    /// <remarks>
    /// The library holds one generator per process. Its first use pauses the
    /// calling thread for 500 ms, and every accepted <see cref="SetWorkerId"/>
    /// or <see cref="SetOptions"/> pauses it 500 ms more. Every method may be
    /// called from any thread; the library serialises the calls.
    ///
    /// The library's refusal of a worker id or a layout would leave its
    /// generator unusable for the rest of the process, so every such value is
    /// refused here, before the call, with an <see cref="ArgumentException"/>.
    /// <see cref="Decode"/> is computed here and needs no library.
    /// </remarks>
    public static class IdGenerator
    {
        /// <summary>Milliseconds since the Unix epoch at tick 0: 2020-02-19 18:20:02 UTC.</summary>
        public const long BaseTimeMilliseconds = 1582136402000;

        /// <summary>Bits of worker id in the layout of the first use and of every <see cref="SetWorkerId"/>.</summary>
        public const int DefaultWorkerIdBitLength = 6;

        /// <summary>Bits of sequence in the layout of the first use and of every <see cref="SetWorkerId"/>.</summary>
        public const int DefaultSeqBitLength = 6;

        /// <summary>Every tick's first ordinary sequence value; 1 to 4 mark rollback ids.</summary>
        public const int MinSeqNumber = 5;

        /// <summary>Tick 0 as a point in time: 2020-02-19 18:20:02 UTC.</summary>
        public static readonly DateTimeOffset BaseTime = DateTimeOffset.FromUnixTimeMilliseconds(BaseTimeMilliseconds);

        // Worker id bits and sequence bits share this many bits below the tick.
        const int BitBudget = 22;
        // The largest sequence value must reach the first ordinary one, 5.
        const int MinSeqBitLength = 3;
        const int MaxSeqBitLength = 21;
        const int MaxWorkerIdBitLength = BitBudget - MinSeqBitLength;
        const int MaxWorkerId = (1 << DefaultWorkerIdBitLength) - 1;
        static readonly long MaxUnixMilliseconds = DateTimeOffset.MaxValue.ToUnixTimeMilliseconds();

        /// <summary>Returns the next identifier, a positive <see cref="long"/>.</summary>
        /// <remarks>
        /// The process's first call creates the generator and pauses 500 ms.
        /// Calls that outrun the layout's sequence values per millisecond (59
        /// with the default layout) borrow up to 2000 ticks ahead of the
        /// clock; a burst at full speed spends that within tens of
        /// milliseconds, and the next call then waits about 2 s for the clock
        /// in a busy loop, holding the library's lock, so that every caller
        /// waits.
        /// </remarks>
        /// <exception cref="TickmintException">No library could be loaded, or the
        /// library failed (it wrote the reason to standard error; every later
        /// call fails too).</exception>
        public static long NextId()
        {
            LibraryLoader.EnsureLoaded();
            long id = NativeMethods.NextId();
            if (id == 0)
            {
                throw new TickmintException("tickmint: NextId failed; the library wrote the reason to standard error");
            }
            return id;
        }

        /// <summary>
        /// Gives this process worker id <paramref name="workerId"/> (0 to 63)
        /// with the default layout: both bit lengths go back to 6. Pauses
        /// 500 ms (1 s when this call creates the generator).
        /// </summary>
        /// <exception cref="ArgumentOutOfRangeException">A worker id outside 0 to 63,
        /// refused before the call.</exception>
        /// <exception cref="TickmintException">No library could be loaded, or the
        /// system clock reads earlier than the base time, which the library
        /// would refuse for good.</exception>
        public static void SetWorkerId(int workerId)
        {
            CheckRange(nameof(workerId), workerId, 0, MaxWorkerId);
            CheckClock();
            LibraryLoader.EnsureLoaded();
            NativeMethods.SetWorkerId((uint)workerId);
        }

        /// <summary>
        /// Switches to a layout of <paramref name="workerIdBitLength"/> bits of
        /// worker id and <paramref name="seqBitLength"/> bits of sequence, with
        /// worker id 1. The library accepts a worker id bit length of at least
        /// 1 and a sequence bit length of 3 to 21 that add up to 22 or less.
        /// Pauses 500 ms (1 s when this call creates the generator). Every
        /// process with such a layout has worker id 1, so it is safe in one
        /// process only.
        /// </summary>
        /// <exception cref="ArgumentOutOfRangeException">A bit length outside its
        /// range, refused before the call.</exception>
        /// <exception cref="ArgumentException">Bit lengths that add up to more than
        /// 22, refused before the call.</exception>
        /// <exception cref="TickmintException">No library could be loaded, or the
        /// system clock reads earlier than the base time.</exception>
        public static void SetOptions(int workerIdBitLength, int seqBitLength)
        {
            CheckLayout(workerIdBitLength, seqBitLength);
            CheckClock();
            LibraryLoader.EnsureLoaded();
            NativeMethods.SetOptions((byte)workerIdBitLength, (byte)seqBitLength);
        }

        /// <summary>
        /// Splits an identifier issued under the given layout (6 and 6 for the
        /// first-use layout and after <see cref="SetWorkerId"/>) into its
        /// fields. Needs no library.
        /// </summary>
        /// <exception cref="ArgumentOutOfRangeException">An id below 1, one whose time
        /// lies after the year 9999 (which <see cref="DateTimeOffset"/> cannot
        /// hold), or a bit length outside its range.</exception>
        /// <exception cref="ArgumentException">Bit lengths that add up to more than 22.</exception>
        public static DecodedId Decode(long id, int workerIdBitLength = DefaultWorkerIdBitLength,
                                       int seqBitLength = DefaultSeqBitLength)
        {
            CheckRange(nameof(id), id, 1, long.MaxValue);
            CheckLayout(workerIdBitLength, seqBitLength);
            long tick = id >> (workerIdBitLength + seqBitLength);
            // A positive id shifted by 4 bits or more leaves room for the base time.
            long unixMilliseconds = tick + BaseTimeMilliseconds;
            if (unixMilliseconds > MaxUnixMilliseconds)
            {
                throw new ArgumentOutOfRangeException(nameof(id), id,
                    $"id {id} lies after the year 9999 under the layout {workerIdBitLength}+{seqBitLength}");
            }
            int sequence = (int)(id & ((1L << seqBitLength) - 1));
            int workerId = (int)((id >> seqBitLength) & ((1L << workerIdBitLength) - 1));
            return new DecodedId(tick, unixMilliseconds, workerId, sequence,
                                 sequence > 0 && sequence < MinSeqNumber ? IdKind.Rollback : IdKind.Ordinary);
        }

        static void CheckRange(string name, long value, long minimum, long maximum)
        {
            if (value < minimum || value > maximum)
            {
                throw new ArgumentOutOfRangeException(name, value, $"{name} must be {minimum} to {maximum}, not {value}");
            }
        }

        static void CheckLayout(int workerIdBitLength, int seqBitLength)
        {
            CheckRange(nameof(workerIdBitLength), workerIdBitLength, 1, MaxWorkerIdBitLength);
            CheckRange(nameof(seqBitLength), seqBitLength, MinSeqBitLength, MaxSeqBitLength);
            if (workerIdBitLength + seqBitLength > BitBudget)
            {
                throw new ArgumentException(
                    $"workerIdBitLength + seqBitLength must be at most {BitBudget}, not {workerIdBitLength} + {seqBitLength}",
                    nameof(seqBitLength));
            }
        }

        // The library compares the clock with its base time at every
        // reconfiguration, and a refusal then is for good; the clock is read
        // here the same way, as whole milliseconds of UTC.
        static void CheckClock()
        {
            long now = DateTimeOffset.UtcNow.ToUnixTimeMilliseconds();
            if (now < BaseTimeMilliseconds)
            {
                throw new TickmintException(
                    $"tickmint: the system clock reads {now} ms since 1970, before the base time {BaseTimeMilliseconds} " +
                    "(2020-02-19 18:20:02 UTC), which the library would refuse for good; set the clock right first");
            }
        }
    }
}
