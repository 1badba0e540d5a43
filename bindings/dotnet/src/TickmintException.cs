using System;

namespace Tickmint
{
    /// <summary>
    /// A call that the library could not complete: no library could be
    /// loaded, the library failed (it wrote the reason to standard error), or
    /// the system clock reads earlier than the base time.
    /// </summary>
    [Serializable]
    public class TickmintException : Exception
    {
        /// <summary>Makes an exception with no message.</summary>
        public TickmintException() { }

        /// <summary>Makes an exception with a message.</summary>
        public TickmintException(string message) : base(message) { }

        /// <summary>Makes an exception with a message and its cause.</summary>
        public TickmintException(string message, Exception inner) : base(message, inner) { }

        /// <summary>Deserialises an exception.</summary>
        protected TickmintException(System.Runtime.Serialization.SerializationInfo info,
                                    System.Runtime.Serialization.StreamingContext context)
            : base(info, context) { }
    }
}
